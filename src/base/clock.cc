/*
 * Hands out one process-wide Clock that reads real time.
 */
#include "base/clock.h"

namespace quorvalis {

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  // Built on first call, even when threads race.
  static RealClock clock;
  return clock;
}

}  // namespace quorvalis
