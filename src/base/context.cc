/*
 * Implements Context as a handle on a shared State built around a std::stop_source. A child
 * registers a stop callback on its parent's source, so a cancel runs down the tree and never up.
 * Deadlines are not timers: the earlier one is copied into the child at creation and compared with
 * the clock when someone asks.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace quorvalis {

namespace {
// Holds a copy of the child's stop_source, which shares its stop state but does not own the
// child's State, so parent and child form no ownership cycle.
struct Forward {
  std::stop_source target;
  void operator()() { target.request_stop(); }
};
}  // namespace

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  // Keeps this context linked to its parent's cancellation while it lives.
  std::optional<std::stop_callback<Forward>> link;
  // A middle context may lose its last handle while its children live on. Its State, and the link
  // inside it, must survive for a cancel from above to reach them.
  std::shared_ptr<State> parent;  // keeps the parent's source alive
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->deadline = state_->deadline;
  s->parent = state_;
  s->link.emplace(state_->source.get_token(), Forward{s->source});
  return Context(std::move(s));
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context child = WithCancel();
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    // The child has not been handed out yet, so this write needs no lock. Later code only reads
    // the deadline.
    child.state_->deadline = deadline;
  }
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const { return Err().failed(); }

Error Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (state_->source.stop_requested()) return Error(ErrCanceled);
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) {
    return Error(ErrDeadlineExceeded);
  }
  return Error();
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - SteadyClock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  auto until = SteadyClock::now() + d;
  bool limited_by_deadline = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    limited_by_deadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  // The predicate is always false, so spurious wake-ups go back to sleep and only a stop request
  // or the time limit ends the wait. The mutex is local and guards nothing; the call just requires
  // a lock.
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested()) return false;
  return !limited_by_deadline;
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  struct Call {
    std::function<void()> fn;
    void operator()() { fn(); }
  };
  // fn runs on the thread that calls Cancel. Releasing the handle while fn runs on another thread
  // blocks until it finishes, so what fn uses may be destroyed afterwards.
  return std::make_shared<std::stop_callback<Call>>(state_->source.get_token(),
                                                    Call{std::move(fn)});
}

}  // namespace quorvalis
