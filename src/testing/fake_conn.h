// A scripted caller connection for tests: reads come from queued input (EOF
// when it runs out, or blocking until more is queued when set to wait; a
// waiting read fails with ErrTimeout past its read deadline), writes are
// collected.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/net.h"

namespace quorvalis::testing {

// Plays one connection entirely in memory: Read takes from a queue of chunks that the constructor
// and Feed fill, and Write appends to a string that Written copies out. One mutex guards the
// queue, the written text, the closed flag and the deadline, so a test can feed and inspect while
// another thread sits in Read. The public fields are outside that lock, so set them before the
// connection is shared.
class FakeConn final : public Conn, public ReadDeadliner {
 public:
  explicit FakeConn(std::deque<std::string> input = {}, bool wait_for_input = false)
      : input_(std::move(input)), wait_(wait_for_input) {}

  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // Without wait_ this holds at once, so a deadline, even a past one, cannot end the read with
    // ErrTimeout. Close also makes it true, but chunks still queued are handed out before EOF.
    const auto ready = [&] { return !input_.empty() || !wait_ || closed_; };
    if (deadline_) {
      if (!cv_.wait_until(lock, *deadline_, ready)) return Error(ErrTimeout);
    } else {
      cv_.wait(lock, ready);
    }
    if (input_.empty()) return Error(ErrEOF);
    std::string& c = input_.front();
    // A read takes from one chunk at most and never joins two. With "hello" queued and a buffer of
    // 4 it returns "hell" and leaves "o" for the next call.
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) input_.pop_front();
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    written_.append(data);
    cv_.notify_all();
    return data.size();
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string RemoteAddr() const override { return remote; }
  std::string TermType() const override { return term; }
  std::pair<int, int> WindowSize() const override { return size; }
  std::string Protocol() const override { return "telnet"; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }

  void Feed(std::string text) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(text));
    cv_.notify_all();
  }
  std::string Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  std::string remote = "127.0.0.1:40000";
  std::string term = "ANSI";
  std::pair<int, int> size = {80, 24};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
  std::string written_;
  bool wait_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace quorvalis::testing
