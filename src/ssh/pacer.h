// How far output may run ahead of an SSH client's window adjustments.
//
// A client gives a window (OpenSSH: 2 MB) and tops it up as its own reader
// takes the data. Filling the whole window makes the client hold everything
// its reader has not taken yet, and OpenSSH's client copies that backlog as
// it grows: behind a slow reader (a caller's rz) that costs it more CPU than
// decrypting and halves a download. A client seen to adjust early (in steps
// smaller than half its window, as OpenSSH does after about 96 kB read) is
// kept kInFlightLimit ahead of its adjustments instead; at a 100 ms round trip
// that still carries 5 MB/s. A client that adjusts only late keeps its whole
// window, and so does one held back for kPaceHold (it has stopped adjusting
// early), so pacing can slow a client but never stall it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvalis::ssh {

inline constexpr uint32_t kInFlightLimit = 512 * 1024;
inline constexpr std::chrono::milliseconds kPaceHold{500};

class OutputPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // How much may be sent now, given the client's window now.
  uint32_t Allowance(uint32_t window, Clock::time_point now);
  // n bytes were sent (they came off the window).
  void Sent(uint32_t n) { window_after_ -= n < window_after_ ? n : window_after_; }
  bool Paced() const { return paced_; }

 private:
  uint32_t window_max_ = 0;    // the largest window the client has given
  uint32_t window_after_ = 0;  // the window after what we sent, before adjustments
  bool paced_ = false;         // the client's last adjustment was a small step
  std::optional<Clock::time_point> held_since_;
};

}  // namespace quorvalis::ssh
