/*
 * Checks how cancellation and deadlines pass from parent to child, and that waits and callbacks
 * react to them. Apart from two 1 ms waits it uses limits far from the present, so timing does not
 * decide the results.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenOnly) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context root;
  auto now = Context::SteadyClock::now();
  Context parent = root.WithDeadline(now + 10s);
  // Asking for an hour under a 10-second parent leaves 10 seconds.
  Context longer = parent.WithDeadline(now + 1h);
  EXPECT_EQ(*longer.Deadline(), now + 10s);
  Context passed = root.WithDeadline(now - 1s);
  EXPECT_TRUE(passed.Done());
  EXPECT_TRUE(Is(passed.Err(), ErrDeadlineExceeded));
  // A deadline one second in the past gives zero, not a negative duration.
  EXPECT_EQ(*passed.Remaining(), 0ns);
  EXPECT_FALSE(root.Remaining().has_value());
}

TEST(Context, WaitWakesOnCancel) {
  Context ctx = Context().WithCancel();
  std::thread t([&] { ctx.Cancel(); });
  // Would take an hour without the wake-up.
  EXPECT_FALSE(ctx.Wait(1h));
  t.join();
  EXPECT_TRUE(Context().Wait(1ms));
  // The 1 ms deadline cuts the hour short, and that counts as the context ending.
  EXPECT_FALSE(Context().WithTimeout(1ms).Wait(1h));
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  Context ctx = Context().WithCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.OnCancel([&] { calls++; });
  Context other = Context().WithCancel();
  {
    // Released at the closing brace, before other is cancelled. If it still ran, calls would be
    // 101 instead of 1.
    auto released = other.OnCancel([&] { calls += 100; });
  }
  ctx.Cancel();
  ctx.Cancel();
  other.Cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an already cancelled context runs at once.
  auto late = ctx.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace quorvalis
