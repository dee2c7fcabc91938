// Context: cancellation and an optional deadline handed to every blocking
// operation, as in Go. Children inherit their parent's cancellation and the
// earlier of the two deadlines. Blocking code waits with Wait()/WaitUntil()
// or polls a descriptor bounded by Remaining(); code stuck in a system call
// registers an OnCancel callback (for example one that shuts a socket down).
//
// Deadlines use the steady clock. Thread-safety: all members may be called
// from any thread; copies share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace quorvalis {

class Context {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using TimePoint = SteadyClock::time_point;

  // A context that is never cancelled and has no deadline.
  Context();
  static Context Background() { return Context(); }

  // A child that can be cancelled on its own (Cancel()) and ends with its parent.
  Context WithCancel() const;
  // A cancellable child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Cancels this context and every context derived from it.
  void Cancel() const;

  // Cancelled, or its deadline has passed.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or success while still running.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (std::nullopt when there is none; zero when passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Sleeps for d or until the context ends, whichever is first. Returns false
  // when the context ended.
  bool Wait(std::chrono::nanoseconds d) const;

  // Stop token that fires on Cancel (not on the deadline by itself).
  std::stop_token Token() const;

  // Runs fn once when the context is cancelled (at once if it already is), as
  // long as the returned handle lives.
  using Registration = std::shared_ptr<void>;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvalis
