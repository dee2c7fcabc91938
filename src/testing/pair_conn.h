// A caller connection over a Unix socket pair for tests of code that drives
// the connection directly (transfers, doors): the board's side is a Conn with
// read deadlines, like the SSH session; TelnetPairConn adds raw mode like the
// Telnet session and records its switches. The test plays the caller on
// Caller().
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/conn.h"
#include "base/net.h"

namespace quorvalis::testing {

class PairConn : public Conn, public ReadDeadliner {
 public:
  PairConn() {
    int sv[2] = {-1, -1};
    (void)::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    board_ = std::make_unique<TcpConn>(sv[0]);
    caller_ = std::make_unique<TcpConn>(sv[1]);
  }
  Result<size_t> Read(std::span<char> buf) override { return board_->Read(buf); }
  Result<size_t> Write(std::string_view data) override { return board_->Write(data); }
  Error Close() override { return board_->Close(); }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string TermType() const override { return "ANSI"; }
  std::pair<int, int> WindowSize() const override { return {80, 24}; }
  std::string Protocol() const override { return "ssh"; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    deadline_set = t.has_value();
    board_->SetReadDeadline(t);
  }

  TcpConn& Caller() { return *caller_; }
  // Whether a read deadline is in force.
  bool deadline_set = false;

 private:
  std::unique_ptr<TcpConn> board_;
  std::unique_ptr<TcpConn> caller_;
};

class TelnetPairConn final : public PairConn, public RawModer {
 public:
  std::string Protocol() const override { return "telnet"; }
  void SetRawMode(bool raw) override { raw_log += raw ? "on " : "off "; }
  std::string raw_log;
};

}  // namespace quorvalis::testing
