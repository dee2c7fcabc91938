/*
 * Decides whether an upload may start, words the notice when one is stopped, and runs ZMODEM
 * transfers on a caller's terminal. The disk checks share one source of free space, which a
 * replacement function can supply. RoomForUpload tests the space before a transfer, and
 * ReceiveLimits carries the same bounds into it.
 */
#include "bbs/uploads.h"

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::bbs {

Result<std::uint64_t> Uploads::FreeBytes(const std::string& path) const {
  return free_disk_bytes ? free_disk_bytes(path) : FreeDiskBytes(path);
}

bool Uploads::RoomToStore(const std::string& dir, std::uint64_t bytes) const {
  auto free = FreeBytes(dir);
  // The first comparison keeps the unsigned subtraction from wrapping below zero. With 150 bytes
  // free and 100 to keep, 50 bytes fit, but 51 would leave 99 and are refused.
  return !free.ok() || (*free >= bytes && *free - bytes >= min_free_bytes);
}

zmodem::ReceiveLimits Uploads::ReceiveLimits() const {
  zmodem::ReceiveLimits limits;
  limits.MaxBytes = max_bytes;
  limits.MinFreeBytes = min_free_bytes;
  limits.FreeBytes = free_disk_bytes;
  return limits;
}

Result<bool> Uploads::RoomForUpload(Visit& v, const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    if (RoomToStore(path, 0)) continue;
    auto free = FreeBytes(path);
    // The first path that is short ends the check. The amount was asked for again for this log
    // line, so a failed second query shows as 0.
    v.board().Warn("upload by %s refused: %s free at %s, %s must stay free", v.account().Username,
                   ByteSizeText(free.value_or(0)), path, ByteSizeText(min_free_bytes));
    TRY(v.terminal().Print(kReset + Red() +
                           "Uploads are closed for now: the board is short of disk space." +
                           kReset + "\r\n"));
    return false;
  }
  return true;
}

std::string Uploads::StoppedText(const Error& stopped) const {
  // Every error but ErrTooLarge is worded as a disk shortage, so pass only errors that come from a
  // limit.
  const std::string why = Is(stopped, zmodem::ErrTooLarge)
                              ? Sprintf("it was larger than the %s allowed per upload",
                                        ByteSizeText(max_bytes))
                              : std::string("the board is short of disk space");
  return kReset + "\r\n" + Red() + "Upload stopped: " + why + "; nothing of it was kept." + kReset +
         "\r\n";
}

// What came after the line end is the caller's program answering already
// (a client that ends lines with a bare CR): the transfer's first bytes.
zmodem::Transfer SendByZmodem(Terminal& t, const std::string& path) {
  const std::string typed = t.HandOver();
  zmodem::Transfer sent = zmodem::Send(t.Raw(), path, typed);
  // Bytes read beyond the transfer's end go back to the terminal, or the caller's next input would
  // be lost.
  t.PushBack(sent.Leftover);
  return sent;
}

zmodem::Transfer ReceiveByZmodem(Terminal& t, const std::string& dir,
                                 const zmodem::ReceiveLimits& limits) {
  const std::string typed = t.HandOver();
  zmodem::Transfer got = zmodem::Receive(t.Raw(), dir, limits, typed);
  t.PushBack(got.Leftover);
  return got;
}

}  // namespace quorvalis::bbs
