// ZMODEM transfers with a caller. The protocol itself is spoken by the
// external program "sexyz" (found on PATH), which runs for one transfer with
// its standard input and output bridged to the caller's connection (see
// bridge/bridge.h). Nothing here knows of the board: any Conn will do; a
// connection that offers raw mode (Telnet) is switched to it for the transfer
// and the program is told to do the Telnet escaping itself.
//
// Thread-safety: each call runs one child and two copier threads and blocks
// until all are done; the connection must not be used elsewhere meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/result.h"

namespace quorvalis::zmodem {

// The program ran and reported failure (or was ended by a signal).
inline constexpr ErrorKind ErrFailed{"zmodem: transfer did not complete"};

// A Receive went past ReceiveLimits::MaxBytes, or would have left less than
// MinFreeBytes free: the transfer was stopped and nothing it wrote was kept.
inline constexpr ErrorKind ErrTooLarge{"zmodem: upload larger than allowed"};
inline constexpr ErrorKind ErrDiskFull{"zmodem: not enough free disk space"};

inline constexpr char kProgram[] = "sexyz";

// ZMODEM's abort: what a receiver sends to make the sender stop.
inline constexpr std::string_view kCancelSequence =
    "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

// Bounds on what one Receive may write into its directory; 0 means none.
struct ReceiveLimits {
  // All files of the transfer together.
  std::uint64_t MaxBytes = 0;
  // Free space that must remain on the directory's file system.
  std::uint64_t MinFreeBytes = 0;
  // Free bytes on the file system of a path; null means FreeDiskBytes
  // (base/files.h). Tests replace it.
  std::function<Result<std::uint64_t>(const std::string& path)> FreeBytes;
};

struct Transfer {
  // Bytes the caller sent that the program never read; the caller's session
  // must put them back into its input whatever the outcome.
  std::string Leftover;
  // Receive: base names of the regular files that appeared, sorted by byte value.
  std::vector<std::string> Names;
  Error Err;
};

// The text of ErrFailed's detail (the program's trimmed standard error);
// empty for other errors.
std::string FailedDetail(const Error& err);

// Sends the file at path to the caller. typed: what the caller's program
// sent before the transfer began (its first protocol bytes), read first.
Transfer Send(Conn& conn, const std::string& path, std::string_view typed = {});

// Receives any number of files from the caller into dir. With limits, the
// directory is watched while the transfer runs (each time the caller's bytes
// are read, at most every kWatchEvery) and once more at its end: past a
// limit the program is stopped and the caller's program gets
// kCancelSequence (while it runs; what it still sends then is dropped, see
// kDrainQuiet), every file of this transfer is removed
// and Err is ErrTooLarge or ErrDiskFull, with no names and no leftover (what
// the caller sent then was protocol, not keystrokes). Too little free space
// before the start is ErrDiskFull with nothing started.
Transfer Receive(Conn& conn, const std::string& dir, const ReceiveLimits& limits = {},
                 std::string_view typed = {});

inline constexpr std::chrono::milliseconds kWatchEvery{50};
// After a cancel, what the caller's program still sends is dropped until the
// line is quiet this long, for at most kDrainMax.
inline constexpr std::chrono::milliseconds kDrainQuiet{300};
inline constexpr std::chrono::seconds kDrainMax{3};

}  // namespace quorvalis::zmodem
