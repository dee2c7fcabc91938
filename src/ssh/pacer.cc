#include "ssh/pacer.h"

#include <algorithm>

namespace quorvalis::ssh {

uint32_t OutputPacer::Allowance(uint32_t window, Clock::time_point now) {
  if (window > window_after_) {
    // An adjustment came. An early adjuster tops the window up in small
    // steps as its reader goes; a late one by half the window or more.
    paced_ = window - window_after_ < window_max_ / 2;
  }
  window_max_ = std::max(window_max_, window);
  window_after_ = window;
  if (!paced_) return window;
  uint32_t in_flight = window_max_ - window;
  if (in_flight < kInFlightLimit) {
    held_since_.reset();
    return std::min(window, kInFlightLimit - in_flight);
  }
  if (!held_since_) held_since_ = now;
  if (now - *held_since_ < kPaceHold) return 0;
  paced_ = false;
  held_since_.reset();
  return window;
}

}  // namespace quorvalis::ssh
