// Doors for callers whose terminal shows UTF-8: doors speak CP437, so their
// output is converted on the way out and the caller's keys on the way in.
#include <algorithm>

#include "doors/doors.h"
#include "kit/ansi/cp437.h"

namespace quorvalis::doors {

std::string UTF8Output::Filter(std::string_view chunk) {
  if (!telnet_) return ansi::DecodeCP437(chunk);
  std::string out;
  out.reserve(chunk.size() * 2);
  // Data 0xFF is CP437's no-break space, which UTF-8 spells without 0xFF.
  scanner_.Split(chunk, out, [&](char c) { out += ansi::DecodeCP437(std::string_view(&c, 1)); });
  return out;
}

Result<size_t> UTF8Caller::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  while (ready_.empty()) {
    char raw[4096];
    // A read that ends with half a character waits for the rest.
    const size_t n = TRY(target().Read(raw));
    const std::string_view got(raw, n);
    if (!telnet_) {
      decoder_.Feed(got, ready_);
      continue;
    }
    scanner_.Split(got, ready_, [&](char c) {
      if (c == '\xff') {
        ready_ += "\xff\xff";  // binary from the client's Telnet, never UTF-8: as sent
      } else {
        decoder_.Feed(std::string_view(&c, 1), ready_);
      }
    });
  }
  const size_t n = std::min(buf.size(), ready_.size());
  std::copy_n(ready_.data(), n, buf.data());
  ready_.erase(0, n);
  return n;
}

void UTF8Caller::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  if (auto* d = dynamic_cast<ReadDeadliner*>(&target())) d->SetReadDeadline(t);
}

std::string UTF8Caller::AsTyped(std::string_view handed_on) const {
  UTF8Output typed(telnet_);
  return typed.Filter(handed_on);
}

std::string UTF8Caller::Unread() {
  std::string out = AsTyped(ready_) + decoder_.TakePending();
  ready_.clear();
  return out;
}

}  // namespace quorvalis::doors
