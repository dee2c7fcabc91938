/*
 * Translates between TIC text and values, and computes the checksum such a text carries. Parse
 * collects fields line by line and checks the required ones only at the end, so keywords may come
 * in any order; encodeTIC writes a fresh descriptor from values its caller has already measured.
 * PathLine makes an entry for the Path list that encodeTIC writes out, and UpdateCRC32 yields the
 * number that goes into its Crc line or is compared with a parsed one.
 */
#include "tic/tic.h"

#include <zlib.h>

#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace quorvalis::tic {

namespace {

// Hexadecimal of at most 32 bits, digits only (no sign, no 0x).
std::optional<std::uint32_t> parseCRC(std::string_view s) {
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The end pointer must reach the end of the text: "0x1F" stops after the 0 and "12 34" at the
  // space, so both are refused.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<File> Parse(std::string_view data) {
  File f;
  std::string short_desc;
  std::vector<std::string> long_desc;
  for (const std::string& raw : Split(data, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    size_t sep = trimmed.find_first_of(" \t");
    std::string keyword = ToLower(trimmed.substr(0, sep));
    std::string value = sep == std::string::npos ? "" : TrimSpace(trimmed.substr(sep + 1));
    if (keyword == "area") {
      f.Area = value;
    } else if (keyword == "file") {
      f.Name = value;
    } else if (keyword == "desc" || keyword == "areadesc") {
      short_desc = value;
    } else if (keyword == "ldesc") {
      // Empty values are kept, so a bare Ldesc becomes a blank line in the description.
      long_desc.push_back(value);
    } else if (keyword == "size") {
      if (auto n = ParseInt(value)) f.SizeBytes = *n;
    } else if (keyword == "crc") {
      // The flag is needed because 0 is a valid CRC-32, that of empty data; an unreadable value
      // leaves it as it was.
      if (auto c = parseCRC(value)) {
        f.CRC32 = *c;
        f.HasCRC32 = true;
      }
    } else if (keyword == "origin") {
      f.Origin = value;
    } else if (keyword == "pw") {
      f.Password = value;
    } else if (keyword == "replaces") {
      if (!value.empty()) f.Replaces.push_back(value);
    } else if (keyword == "path") {
      if (!value.empty()) f.Path.push_back(value);
    } else if (keyword == "seenby") {
      if (!value.empty()) f.Seenby.push_back(value);
    }
  }
  // The short description goes first even when Ldesc lines came before it.
  std::vector<std::string> lines;
  if (!short_desc.empty()) lines.push_back(short_desc);
  lines.insert(lines.end(), long_desc.begin(), long_desc.end());
  f.Description = Join(lines, "\n");
  if (f.Area.empty()) return ErrMissingArea;
  if (f.Name.empty()) return ErrMissingFile;
  return f;
}

// The length test must come first, or size() - 4 would wrap around for shorter names.
bool isTICFile(std::string_view name) {
  return name.size() >= 4 && EqualFold(name.substr(name.size() - 4), ".tic");
}

std::string encodeTIC(std::string_view our_address, std::string_view tic_password,
                      std::int64_t size, std::uint32_t crc, const Forwarded& file) {
  std::string out;
  out += Sprintf("Area %s\r\n", file.AreaTag);
  std::string origin(file.Origin.empty() ? our_address : file.Origin);
  // A line break inside the value would start another TIC line, so "a\nb" is written as "a b".
  for (char& c : origin) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  out += Sprintf("Origin %s\r\n", origin);
  out += Sprintf("From %s\r\n", our_address);
  out += Sprintf("File %s\r\n", file.Filename);
  out += Sprintf("Size %d\r\n", size);
  out += Sprintf("Crc %08X\r\n", crc);
  if (!file.Description.empty()) {
    // "a\r\nb" becomes "Desc a" and "Ldesc b", which Parse joins again as "a\nb".
    std::vector<std::string> lines = Split(file.Description, "\n");
    for (size_t i = 0; i < lines.size(); i++) {
      // A description taken from a DOS text keeps its CR LF line ends; a CR
      // left inside a TIC line would end the line early for some readers.
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = ReplaceAll(line, "\r", " ");
      out += Sprintf(i == 0 ? "Desc %s\r\n" : "Ldesc %s\r\n", line);
    }
  }
  for (const auto& r : file.Replaces) out += Sprintf("Replaces %s\r\n", r);
  // Path and Seenby values passed on from a peer's TIC: one line each,
  // whatever line breaks they held.
  auto one_line = [](std::string v) {
    for (char& c : v) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return v;
  };
  for (const auto& p : file.Path) out += Sprintf("Path %s\r\n", one_line(p));
  for (const auto& a : file.Seenby) out += Sprintf("Seenby %s\r\n", one_line(a));
  if (!tic_password.empty()) out += Sprintf("Pw %s\r\n", tic_password);
  return out;
}

std::string PathLine(std::string_view address, std::chrono::system_clock::time_point at) {
  const auto unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return Sprintf("%s %d %s", address, unix_seconds,
                 FormatTime("%a %b %d %H:%M:%S %Y UTC", at, Zone::UTC()));
}

// Pass the previous result back in for the next piece: "ab" then "cd" gives the same value as
// "abcd". Empty data returns crc unchanged.
std::uint32_t UpdateCRC32(std::uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    // zlib takes a 32-bit length, so data goes in pieces of at most 1 GiB: 2.5 GiB takes three
    // calls. Cast directly, a 4 GiB size would become 0 and the loop would never advance.
    uInt n = data.size() > 1u << 30 ? 1u << 30 : static_cast<uInt>(data.size());
    c = ::crc32(c, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace quorvalis::tic
