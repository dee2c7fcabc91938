// The replaceable wall clock. Production code takes a Clock& so that tests can
// substitute testing::FakeClock and move time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvalis {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  std::int64_t NowUnixMillis() const { return UnixMillis(Now()); }
  static std::int64_t UnixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
};

// The system's real-time clock.
Clock& SystemClock();

}  // namespace quorvalis
