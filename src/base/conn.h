// Conn: a caller's connection as the caller-facing code sees it, whatever the
// transport (Telnet, SSH or a web browser's WebSocket). Optional capabilities are separate
// interfaces that code discovers with dynamic_cast, so a transport offers only what it can.
// ByteStream is the part a Conn shares with the byte streams beneath a
// transport; TerminalConn keeps what every transport's connection holds alike.
//
// Thread-safety: as each implementation says; TerminalConn's terminal type
// and size may be set by the reading thread while any thread asks for them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"

namespace quorvalis {

// Bytes both ways with a peer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf, blocking; ErrEOF when the peer hung up.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Error Close() = 0;
  // The peer's network address, "ip:port" ("[v6]:port" for IPv6).
  virtual std::string RemoteAddr() const = 0;
};

class Conn : public ByteStream {
 public:
  // Terminal type; "unknown" when not known.
  virtual std::string TermType() const = 0;
  // Columns and rows.
  virtual std::pair<int, int> WindowSize() const = 0;
  // "telnet", "ssh" or "web".
  virtual std::string Protocol() const = 0;
};

// What a transport's connection keeps the same way whatever the transport:
// its protocol name and peer address, fixed at the start, and the terminal's
// type and size as last reported, which the reading thread learns while any
// thread may ask. Not copyable.
class TerminalConn : public Conn {
 public:
  TerminalConn(const TerminalConn&) = delete;
  TerminalConn& operator=(const TerminalConn&) = delete;

  std::string RemoteAddr() const final { return remote_addr_; }
  std::string TermType() const final EXCLUDES(terminal_mu_) {
    MutexLock lock(terminal_mu_);
    return term_;
  }
  std::pair<int, int> WindowSize() const final EXCLUDES(terminal_mu_) {
    MutexLock lock(terminal_mu_);
    return size_;
  }
  std::string Protocol() const final { return std::string(protocol_); }

 protected:
  // protocol is "telnet", "ssh" or "web"; term and size hold until set.
  TerminalConn(std::string_view protocol, std::string remote_addr, std::string term,
               std::pair<int, int> size)
      : protocol_(protocol),
        remote_addr_(std::move(remote_addr)),
        term_(std::move(term)),
        size_(size) {}
  void SetTermType(std::string term) EXCLUDES(terminal_mu_) {
    MutexLock lock(terminal_mu_);
    term_ = std::move(term);
  }
  void SetWindowSize(std::pair<int, int> size) EXCLUDES(terminal_mu_) {
    MutexLock lock(terminal_mu_);
    size_ = size;
  }

 private:
  const std::string_view protocol_;
  const std::string remote_addr_;
  mutable Mutex terminal_mu_;
  std::string term_ GUARDED_BY(terminal_mu_);
  std::pair<int, int> size_ GUARDED_BY(terminal_mu_);
};

// A connection that can pass bytes untouched (file transfers, doors).
class RawModer {
 public:
  virtual ~RawModer() = default;
  virtual void SetRawMode(bool raw) = 0;
};

// A connection whose reads can be bounded in time. std::nullopt clears the
// deadline; a read past it fails with ErrTimeout (base/net.h).
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
};

// A connection whose client names its terminal type a while after connecting
// (Telnet asks for it once the caller is in).
class TermTypeWaiter {
 public:
  virtual ~TermTypeWaiter() = default;
  // Takes in the client's option answers until its terminal type is known or
  // refused, or deadline passes (not an error). What the caller types
  // meanwhile is kept for later reads.
  virtual Error AwaitTermType(std::chrono::steady_clock::time_point deadline) = 0;
};

// A connection that carries the client's locale (SSH environment requests).
class LocaleHinter {
 public:
  virtual ~LocaleHinter() = default;
  // The client's LC_ALL, else LC_CTYPE, else LANG, as it sent them; empty
  // when it sent none.
  virtual std::string ClientLocale() const = 0;
};

// A one-time link by which a caller fetches one file outside the terminal.
class DownloadLink {
 public:
  // Withdraws the link unless the file has gone out already (a download
  // under way finishes).
  virtual ~DownloadLink() = default;
  // What the caller opens, e.g. "http://bbs.example.org:8080/dl/<token>".
  virtual std::string URL() const = 0;
  // Whether the file has gone out whole by this link; a download under way
  // is waited for to its end first.
  virtual bool Downloaded() = 0;
};

// A connection whose client fetches files by link instead of over the
// connection (a web browser has no ZMODEM).
class DownloadLinker {
 public:
  virtual ~DownloadLinker() = default;
  // A link for this connection's caller alone to fetch the file at path once,
  // offered under the name name.
  virtual Result<std::unique_ptr<DownloadLink>> OfferDownload(const std::string& path,
                                                              const std::string& name) = 0;
};

}  // namespace quorvalis
