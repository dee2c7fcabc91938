// The bounds on what callers upload (file areas and QWK reply packets): the
// bytes one upload may have, and the free disk space uploads must leave; and
// the ZMODEM transfers on a caller's terminal.
//
// Thread-safety: read-only after construction; FreeDiskBytes must be safe to
// call from any caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bbs/visit.h"
#include "kit/zmodem/zmodem.h"

namespace quorvalis::bbs {

struct Uploads {
  std::uint64_t max_bytes = 0;       // per upload
  std::uint64_t min_free_bytes = 0;  // left free on the disk
  // Free bytes on the file system of a path; null means FreeDiskBytes
  // (base/files.h). Tests replace it.
  std::function<Result<std::uint64_t>(const std::string& path)> free_disk_bytes;

  // The limits of one transfer.
  zmodem::ReceiveLimits ReceiveLimits() const;
  // Whether storing bytes more under dir leaves min_free_bytes free; an
  // unknown amount does not hold an upload up.
  bool RoomToStore(const std::string& dir, std::uint64_t bytes) const;
  // Whether every path has min_free_bytes free; if not, the caller is told
  // and it is logged.
  Result<bool> RoomForUpload(Visit& v, const std::vector<std::string>& paths) const;
  // The notice for an upload zmodem stopped at a limit.
  std::string StoppedText(const Error& stopped) const;

 private:
  Result<std::uint64_t> FreeBytes(const std::string& path) const;
};

// A ZMODEM send or receive on the caller's connection: the transfer starts
// after the line end of the caller's choice (which it would otherwise take
// for protocol bytes), with what the caller's program sent after it; what
// the transfer left is read next.
zmodem::Transfer SendByZmodem(Terminal& t, const std::string& path);
zmodem::Transfer ReceiveByZmodem(Terminal& t, const std::string& dir,
                                 const zmodem::ReceiveLimits& limits);

}  // namespace quorvalis::bbs
