// Conn: a caller's connection as the caller-facing code sees it, whatever the
// transport (Telnet, SSH or a web browser's WebSocket). Optional capabilities are separate interfaces
// that code discovers with dynamic_cast, so a transport offers only what it can.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvalis {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into buf, blocking; ErrEOF when the peer hung up.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Error Close() = 0;
  // The peer's network address, "ip:port" ("[v6]:port" for IPv6).
  virtual std::string RemoteAddr() const = 0;
  // Terminal type; "unknown" when not known.
  virtual std::string TermType() const = 0;
  // Columns and rows.
  virtual std::pair<int, int> WindowSize() const = 0;
  // "telnet", "ssh" or "web".
  virtual std::string Protocol() const = 0;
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
