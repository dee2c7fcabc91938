// The Telnet transport for callers: a listener that hands every connection,
// after a fixed option negotiation, to the caller-session handler as a Conn.
// A Session strips Telnet commands out of the input (answering option
// requests and learning the terminal type and window size on the way),
// escapes 0xFF in the output, and can be switched to a raw mode in which
// bytes pass untouched (file transfers, doors).
//
// Thread-safety: one thread reads a Session; any thread may Write (each
// Write is one write to the connection, never interleaved with another),
// Close, SetRaw or ask for TermType/WindowSize. A Server's Close and Shutdown
// may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/conn_server.h"
#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "telnet/scanner.h"

namespace quorvalis::telnet {

// How long a command that began before AwaitTermType's deadline may take to
// arrive in full.
inline constexpr std::chrono::seconds kCommandGrace{5};
// Data AwaitTermType keeps at most; past it the wait ends and the rest stays
// with the connection.
inline constexpr size_t kMaxHeld = 4096;

// The byte stream beneath a session: a TCP connection in service, a buffer
// in tests and fuzzing.
class Stream : public ByteStream {
 public:
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {}
};

std::unique_ptr<Stream> TcpStream(std::unique_ptr<TcpConn> conn);

class Session final : public TerminalConn,
                      public RawModer,
                      public ReadDeadliner,
                      public TermTypeWaiter {
 public:
  explicit Session(std::unique_ptr<Stream> stream);
  ~Session() override;

  // Data bytes with Telnet commands removed (all bytes in raw mode). Returns
  // as soon as something is stored and nothing more is buffered.
  Result<size_t> Read(std::span<char> buf) override;
  // Writes data with 0xFF doubled (unchanged in raw mode); reports data.size().
  // A write that times out (the client took nothing for the connection's
  // write timeout) closes the session.
  Result<size_t> Write(std::string_view data) override;
  Error Close() override;

  void SetRaw(bool raw);
  bool Raw() const { return raw_.load(); }
  void SetRawMode(bool raw) override { SetRaw(raw); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override;
  // Returns at once when the type is known, the client refused to tell it, or
  // raw mode is on. A command begun by the deadline is read to its end.
  Error AwaitTermType(std::chrono::steady_clock::time_point deadline) override;

  // Sends the opening offers and requests (15 bytes, one write).
  Error NegotiateInitial();

 private:
  Result<unsigned char> ReadByte();
  size_t Buffered() const { return buf_len_ - buf_pos_; }
  Error SendCommand(unsigned char command, unsigned char option);
  // One write to the stream (write_mu_ held); hangs up when it times out.
  Result<size_t> WriteStream(std::string_view bytes);
  Error WriteProtocol(std::string_view bytes);
  Error HandleCommand(const Command& command);
  Error Negotiate(unsigned char verb, unsigned char option);
  void Subnegotiation(unsigned char option, std::string_view payload);

  std::unique_ptr<Stream> stream_;
  std::array<char, 4096> buf_{};
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  // An error met after some bytes were already stored; reported by the next Read.
  Error deferred_;
  // Data typed while AwaitTermType waited; Read returns it first.
  std::string held_;

  std::atomic<bool> raw_{false};

  std::mutex write_mu_;  // one write at a time
  std::atomic<bool> closed_{false};

  // Touched only by the reading thread.
  StreamScanner scanner_;
  std::array<bool, 256> us_{};
  std::array<bool, 256> him_{};
  std::array<bool, 256> refused_us_{};
  std::array<bool, 256> refused_him_{};
  bool ttype_asked_ = false;
};

// Handles one connection; runs the session's negotiation, then the handler,
// then closes the connection. Used by Server for each accepted connection.
void ServeSession(Session& session, const std::function<void(Session&)>& handler);

class Server {
 public:
  // options.name is set to "telnet"; by default no cap on connections and
  // a write timeout of kDefaultWriteTimeout.
  Server(std::string addr, std::function<void(Session&)> handler,
         ConnServerOptions options = {});
  // Shutdown(). ListenAndServe must have returned before the server goes away.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Addr ("telnet: listen %s: %w"), then accepts until accepting
  // fails ("telnet: accept: %w", the listener closed). Each connection is
  // served on its own thread; accepting does not wait for it.
  Error ListenAndServe(const Context& ctx = Context());

  // The bound address once listening ("" before), e.g. "127.0.0.1:40123".
  std::string ListeningAddr() const;
  // Stops accepting: ListenAndServe returns. Sessions go on.
  void Close();
  // Close, then hang up every session and wait for their threads.
  void Shutdown();
  // Number of sessions whose handler has not returned yet.
  int ActiveSessions() const;

  const std::string Addr;
  const std::function<void(Session&)> Handler;

 private:
  ConnServer core_;
};

}  // namespace quorvalis::telnet
