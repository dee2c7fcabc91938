/*
 * Runs OutputPacer through scripted client windows and times, checking the allowance and the paced
 * flag at each step. A step's window is read against what the step before left after its sent
 * bytes: anything above that is an adjustment. Times are offsets from one start, so nothing
 * sleeps.
 */
#include "ssh/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvalis::ssh {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kOpenSSHWindow = 2048 * kKiB;

struct Step {
  std::string what;
  uint32_t window;  // the client's window as the loop sees it
  std::chrono::milliseconds at;
  uint32_t want;  // the allowance
  bool want_paced;
  uint32_t sent;  // then sent
};

void RunSteps(const std::vector<Step>& steps) {
  // A new pacer for each script, since the largest window seen is kept for the life of the object.
  OutputPacer pacer;
  auto t0 = OutputPacer::Clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(pacer.Allowance(s.window, t0 + s.at), s.want);
    EXPECT_EQ(pacer.Paced(), s.want_paced);
    pacer.Sent(s.sent);
  }
}

// At a window of 1600 KiB, 448 KiB of the 2048 are in flight, which leaves 64 KiB up to the limit
// of 512. Sending those reaches the limit, so a new hold starts at 30 ms and the last step falls 1
// ms before its end.
TEST(OutputPacer, AnEarlyAdjusterIsKeptAShortWayAhead) {
  RunSteps({
      {"a new client gets its whole window", kOpenSSHWindow, 0ms, kOpenSSHWindow, false,
       kOpenSSHWindow},
      {"a small step: paced, nearly all still in flight", 96 * kKiB, 0ms, 0, true, 0},
      {"more small steps, still over the limit", 1024 * kKiB, 10ms, 0, true, 0},
      {"below the limit: only up to it", 1600 * kKiB, 20ms, 64 * kKiB, true, 64 * kKiB},
      {"at the limit with nothing new: held", 1536 * kKiB, 30ms, 0, true, 0},
      {"still held within the hold time", 1536 * kKiB, 30ms + kPaceHold - 1ms, 0, true, 0},
  });
}

// The hold starts at 0 ms with 1248 KiB in flight. The next step leaves exactly 512 KiB, which is
// not below the limit, so the hold runs on and is over by 501 ms.
TEST(OutputPacer, AClientThatStopsAdjustingEarlyGetsItsWholeWindowAgain) {
  RunSteps({
      {"whole window", kOpenSSHWindow, 0ms, kOpenSSHWindow, false, kOpenSSHWindow},
      {"a small step paces it", 800 * kKiB, 0ms, 0, true, 0},
      {"another reaches the limit", kOpenSSHWindow - kInFlightLimit, 1ms, 0, true, 0},
      {"held", kOpenSSHWindow - kInFlightLimit, 5ms, 0, true, 0},
      {"held past the hold time: the whole window", kOpenSSHWindow - kInFlightLimit,
       1ms + kPaceHold, kOpenSSHWindow - kInFlightLimit, false, kOpenSSHWindow - kInFlightLimit},
      {"the next small step paces it again", 96 * kKiB, 600ms, 0, true, 0},
  });
}

TEST(OutputPacer, LateAdjustersAreNeverHeldBack) {
  // libssh and PuTTY top the window up once half of it is used.
  constexpr uint32_t kLibssh = 1280000;
  // A step of exactly half the window, 640000 of 1280000, is not less than half and so counts as
  // late.
  RunSteps({
      {"whole window", kLibssh, 0ms, kLibssh, false, kLibssh},
      {"a step of half the window", kLibssh / 2, 1ms, kLibssh / 2, false, kLibssh / 2},
      {"and again", kLibssh / 2, 2ms, kLibssh / 2, false, kLibssh / 4},
      {"no step yet: the rest of the window", kLibssh / 4, 3ms, kLibssh / 4, false, 0},
  });
  // A window of nearly 2 GiB adjusted rarely: never held back either.
  constexpr uint32_t kHuge = 0x7fffffff;
  // The second window is just what the first send left, so no adjustment is seen and the client
  // stays unpaced with 64 MiB in flight.
  RunSteps({
      {"whole window", kHuge, 0ms, kHuge, false, 64 * 1024 * kKiB},
      {"the rest of it", kHuge - 64 * 1024 * kKiB, 1ms, kHuge - 64 * 1024 * kKiB, false, 0},
  });
}

}  // namespace
}  // namespace quorvalis::ssh
