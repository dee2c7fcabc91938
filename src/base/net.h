// TCP on POSIX sockets: listening, accepting and dialling with a Context, and
// a connection with read/write deadlines. Addresses use Go's text forms:
// ":2323" (all interfaces), "127.0.0.1:0", "[::1]:24554", "host.example:24554".
//
// Thread-safety: a TcpConn may be read by one thread and written by another at
// once, and closed from any thread (which wakes a blocked reader/writer). A
// TcpListener's Close wakes a blocked Accept.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace quorvalis {

inline constexpr ErrorKind ErrTimeout{"i/o timeout"};

// Splits "host:port" / "[v6]:port"; host may be empty.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
std::string JoinHostPort(std::string_view host, std::string_view port);

class TcpConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads up to buf.size() bytes (at least one). ErrEOF at orderly close,
  // ErrTimeout past the read deadline, ErrClosed after Close.
  Result<size_t> Read(std::span<char> buf);
  // Writes everything; ErrTimeout past the write deadline, or once the peer
  // has taken nothing for the write timeout.
  Result<size_t> Write(std::string_view data);
  // Reads exactly buf.size() bytes (ErrUnexpectedEOF when the peer stops short).
  Error ReadFull(std::span<char> buf);
  Error Close();
  // Stops sending (half close) while reading goes on.
  Error CloseWrite();

  void SetReadDeadline(std::optional<TimePoint> t) { read_deadline_ = t ? t->time_since_epoch().count() : 0; }
  void SetWriteDeadline(std::optional<TimePoint> t) { write_deadline_ = t ? t->time_since_epoch().count() : 0; }
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // The longest a Write may wait while the peer takes none of its bytes
  // (zero: no limit). Unlike the deadline it restarts whenever the peer
  // takes some, so a slow reader is served and one that stopped is not.
  void SetWriteTimeout(std::chrono::nanoseconds d) {
    write_timeout_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  // The remote address without the port.
  std::string RemoteIP() const;
  int fd() const { return fd_; }

 private:
  // Waits until fd is ready for events or the deadline passes.
  Error WaitReady(short events, long long deadline_ticks);
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<long long> read_deadline_{0};
  std::atomic<long long> write_deadline_{0};
  std::atomic<long long> write_timeout_{0};  // in steady clock ticks
  std::string remote_, local_;
  int wake_pipe_[2] = {-1, -1};
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection (TCP no-delay set). Fails with ErrClosed
  // after Close, ErrCanceled when ctx ends.
  Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx = Context());
  void Close();
  // The bound address, e.g. "127.0.0.1:40123" (useful with port 0).
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<TcpListener>> Listen(std::string_view addr);
  TcpListener() = default;
  int fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_ = 0;
};

// Listens on addr ("listen tcp <addr>: <reason>" on failure).
Result<std::unique_ptr<TcpListener>> Listen(std::string_view addr);
// Connects to addr, bounded by ctx ("dial tcp <addr>: <reason>" on failure).
Result<std::unique_ptr<TcpConn>> Dial(const Context& ctx, std::string_view addr);

}  // namespace quorvalis
