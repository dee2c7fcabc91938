// A scripted Telnet caller for tests against the running bbs: reads what the
// board writes (Telnet commands stripped), waits for expected text, types lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "telnet/scanner.h"

namespace quorvalis::testing {

class Caller {
 public:
  explicit Caller(const std::string& addr) {
    auto c = Dial(Context().WithTimeout(std::chrono::seconds(5)), addr);
    if (c) conn_ = std::move(*c);
  }
  bool connected() const { return conn_ != nullptr; }

  // Reads until text has appeared after the last Expect, or the timeout.
  bool Expect(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (!conn_ || std::chrono::steady_clock::now() >= until) return false;
      conn_->SetReadDeadline(until);
      char buf[4096];
      auto n = conn_->Read(buf);
      if (!n) return seen_.find(text, mark_) != std::string::npos;
      Strip(std::string_view(buf, *n));
    }
  }
  // Reads until the board hangs up; true when it did within the timeout.
  bool ExpectHangup(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (conn_) {
      conn_->SetReadDeadline(until);
      char buf[4096];
      auto n = conn_->Read(buf);
      if (!n) return Is(n.error(), ErrEOF) || !Is(n.error(), ErrTimeout);
      Strip(std::string_view(buf, *n));
    }
    return false;
  }
  // Bytes as typed, without a line end (single keys, arrow sequences).
  void SendRaw(const std::string& bytes) {
    if (conn_) (void)conn_->Write(bytes);
  }
  void Send(const std::string& line) {
    if (conn_) (void)conn_->Write(line + "\r\n");
  }
  // Fills in the new-account form once the handle prompt has come: the
  // handle, yes to a new account, the password twice, "<handle> Realname".
  // False when one of its prompts did not come.
  bool SignUp(const std::string& handle, const std::string& password = "secret1") {
    Send(handle);
    if (!Expect("Create a new account? (Y/n) ")) return false;
    Send("");
    if (!Expect("Choose a password (min 6 chars): ")) return false;
    Send(password);
    if (!Expect("Confirm password: ")) return false;
    Send(password);
    if (!Expect("Real name: ")) return false;
    Send(handle + " Realname");
    return true;
  }
  void Hangup() { conn_.reset(); }
  const std::string& seen() const { return seen_; }

 private:
  // Drops IAC commands and subnegotiations; the board's answers are not needed.
  void Strip(std::string_view data) { telnet_.AppendData(data, seen_); }
  std::unique_ptr<TcpConn> conn_;
  std::string seen_;
  size_t mark_ = 0;
  telnet::StreamScanner telnet_;
};

}  // namespace quorvalis::testing
