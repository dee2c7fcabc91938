// TIC files: the small text descriptor that travels with every file of a
// file echo, naming its area, size, CRC-32, description and the files it
// replaces. Parse reads a TIC as peers write it (any keyword case, CR LF or LF
// lines, unknown keywords ignored); encodeTIC writes the one this system sends
// with a forwarded file.
//
//   auto t = tic::Parse(bytes);
//   if (!t) ... skipped ...; else if (t->HasCRC32 && t->CRC32 != crc) ...
//
// A codec only: bytes in, values out; no files or database.
// Thread-safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvalis::tic {

inline constexpr ErrorKind ErrMissingArea{"tic: missing Area line"};
inline constexpr ErrorKind ErrMissingFile{"tic: missing File line"};

// One parsed descriptor.
struct File {
  std::string Area;
  std::string Name;
  std::string Description;     // lines joined with LF
  std::int64_t SizeBytes = 0;  // 0 when absent or unreadable
  std::uint32_t CRC32 = 0;
  bool HasCRC32 = false;
  std::string Origin;
  std::string Password;
  std::vector<std::string> Replaces;  // non-empty values, in order
  // The file's way here: Path values (one system each, in order) and
  // Seenby values (addresses), non-empty, as written.
  std::vector<std::string> Path;
  std::vector<std::string> Seenby;
};

Result<File> Parse(std::string_view data);

// The name, in any case, ends with ".tic".
bool isTICFile(std::string_view name);

// What a forwarded file's TIC announces.
struct Forwarded {
  std::string AreaTag;  // as the downlink's subscription records it
  std::string Filename;
  std::string Description;
  std::vector<std::string> Replaces;
  // The system that hatched the file; empty: we did (our_address).
  std::string Origin;
  // Path values to write, ours last (PathLine), and the Seenby addresses.
  std::vector<std::string> Path;
  std::vector<std::string> Seenby;
};

// One Path value: the address, the Unix time and the same time as UTC text,
// "2:5020/1 1702000000 Fri Dec 08 01:46:40 2023 UTC".
std::string PathLine(std::string_view address, std::chrono::system_clock::time_point at);

// CR LF lines: Area, Origin, From, File, Size, Crc, Desc/Ldesc, Replaces,
// Path, Seenby, Pw.
std::string encodeTIC(std::string_view our_address, std::string_view tic_password,
                      std::int64_t size, std::uint32_t crc, const Forwarded& file);

// CRC-32 with the IEEE polynomial (as in ZIP), fed piece by piece from 0.
std::uint32_t UpdateCRC32(std::uint32_t crc, std::string_view data);

}  // namespace quorvalis::tic
