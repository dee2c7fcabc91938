// The SSH transport for callers. SSH serves only as an encrypted pipe: every
// user name and password is let in, and the caller then logs in to the board
// inside the session as over Telnet. Each session channel a client opens
// becomes a Session (a Conn) handed to the handler once the client asks for a
// shell or runs a command; several channels on one connection are independent
// visits. Other channel types and requests (port forwarding, agent, X11,
// environment, subsystems) are refused; of the environment the client tries
// to pass, its locale is noted (it tells what characters its terminal shows).
//
// Threading: libssh sessions are not thread-safe, so every libssh call for a
// connection happens on that connection's own thread, which runs its event
// loop. Handlers run on a thread per channel and exchange bytes with the
// loop through bounded buffers, so a slow caller only ever holds up itself.
// A Session may be read by one thread and written by another; any thread may
// Close it or ask for its terminal type and window size. A Server's Close and
// Shutdown may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/conn_server.h"
#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "hostkey/hostkey.h"

struct ssh_bind_struct;

namespace quorvalis::ssh {

class Connection;
class Waker;

// Time a client has to finish the key exchange.
inline constexpr std::chrono::seconds handshakeTimeout{120};
// Time a connection may go without a visit running on it: after the key
// exchange a client must authenticate and ask for a shell or a command
// within it, or the connection is dropped (as it is this long after its last
// visit ended). A session channel that has not asked by then is closed, so
// clients that park channels hold neither a thread nor a node.
inline constexpr std::chrono::seconds startTimeout{60};
// Session channels one connection may have open at once.
inline constexpr size_t maxChannelsPerConnection = 8;
// Time output queued before a Close still gets to reach a client that has
// stopped reading; then the channel is closed regardless.
inline constexpr std::chrono::seconds closeGracePeriod{10};

// What a connection turned away before its key exchange is sent: this
// server's version line and an unencrypted SSH_MSG_DISCONNECT (reason "too
// many connections") whose description is text, which clients show as the
// disconnect message. Nothing of the client's is awaited.
std::string RefusalNotice(std::string_view text);

// One session channel as the caller-facing code sees it. Bytes pass
// unchanged both ways (the channel is binary-clean; no raw mode needed).
// Its terminal type is that of the client's pty request ("unknown" without
// one); its size the reported one, 80 by 24 while the width or the height is 0.
class Session final : public TerminalConn, public ReadDeadliner, public LocaleHinter {
 public:
  // A write_timeout of zero or less: Write waits for room as long as it takes.
  Session(std::string remote_addr, std::shared_ptr<Waker> waker,
          std::chrono::milliseconds write_timeout);
  ~Session() override;

  // Waits for input; ErrEOF once the client sent EOF or closed the channel
  // and everything before it was read; ErrClosed after Close; ErrTimeout
  // past the read deadline.
  Result<size_t> Read(std::span<char> buf) override;
  // Queues all of data for the channel, waiting while the queue is full
  // (the client reads slowly). ErrClosed after Close, ErrEOF once the
  // client has closed the channel or the connection is gone. When the
  // client takes no output for the write timeout while Write waits, the
  // call fails with ErrTimeout and the session is hung up: it is closed,
  // its output dropped and its connection ended.
  Result<size_t> Write(std::string_view data) override;
  // Closes the channel once queued output is sent (or closeGracePeriod has
  // passed); wakes a blocked Read or Write.
  Error Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override;
  std::string ClientLocale() const override;

 private:
  friend class Connection;

  const std::shared_ptr<Waker> waker_;  // wakes the connection's event loop
  const std::chrono::milliseconds write_timeout_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // input arrived, output drained, state changed
  std::string in_;              // received, not yet read
  size_t in_pos_ = 0;
  bool starved_ = false;  // the loop left input in libssh for want of room
  std::string out_;       // written; handed to the channel from out_pos_ on
  size_t out_pos_ = 0;
  bool eof_ = false;      // the client sends no more
  bool gone_ = false;     // the channel or connection can carry nothing more
  bool closed_ = false;   // Close was called
  bool stalled_ = false;  // hung up for taking no output: close at once
  // When output last left for the channel (the client's window let it).
  std::chrono::steady_clock::time_point taken_at_{};
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  // What the client's environment requests said, empty when not sent.
  std::string lang_, lc_all_, lc_ctype_;

  std::mutex write_mu_;  // one Write at a time, so writes never interleave

  // Output not yet handed to the channel, and the two ways it leaves (with mu_ held).
  size_t OutPending() const { return out_.size() - out_pos_; }
  void ConsumeOut(size_t n);
  // Hangs up a session whose client stopped taking output (mu_ held).
  void Stall();
  // A pty request's or window change's size as the session reports it.
  void SetReportedSize(int width, int height);
  void DropOut() {
    out_.clear();
    out_pos_ = 0;
  }
};

class Server {
 public:
  using HandlerFunc = std::function<void(Session&)>;

  // options.name is set to "ssh"; its caps apply as connections are
  // accepted, before the handshake. Its write timeout (kDefaultWriteTimeout
  // when absent) is asked once per connection and bounds each Session's
  // Write.
  Server(std::string addr, std::shared_ptr<const hostkey::Signer> host_key, HandlerFunc handler,
         ConnServerOptions options = {});
  ~Server();  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Addr ("ssh: listen %s: %w"), then accepts until accepting
  // fails ("ssh: accept: %w", the listener closed). Each connection is
  // served on its own thread; accepting does not wait for it.
  Error ListenAndServe(const Context& ctx = Context());

  // The bound address once listening ("" before), e.g. "127.0.0.1:40123".
  std::string ListeningAddr() const;
  // Stops accepting: ListenAndServe returns. Connections go on.
  void Close();
  // Close, then hang up every connection and wait for their threads.
  void Shutdown();
  // Sessions whose handler has not returned yet.
  int ActiveSessions() const { return active_sessions_.load(); }
  // Connections whose thread has not finished yet.
  int ActiveConnections() const;
  // Offers one more host key beside HostKey (another type: an RSA key for
  // clients that know no Ed25519). Call before ListenAndServe.
  void AddHostKey(std::shared_ptr<const hostkey::Signer> key) {
    extra_host_keys_.push_back(std::move(key));
  }
  // Replace handshakeTimeout and startTimeout for connections accepted later (tests).
  void SetHandshakeTimeout(std::chrono::milliseconds d) { handshake_timeout_ = d; }
  void SetStartTimeout(std::chrono::milliseconds d) { start_timeout_ = d; }

  const std::string Addr;
  const std::shared_ptr<const hostkey::Signer> HostKey;
  const HandlerFunc Handler;

 private:
  friend class Connection;
  void Serve(const Context& ctx, std::unique_ptr<TcpConn> conn);

  std::atomic<std::chrono::milliseconds> handshake_timeout_{handshakeTimeout};
  std::atomic<std::chrono::milliseconds> start_timeout_{startTimeout};
  std::atomic<int> active_sessions_{0};
  const std::function<std::chrono::milliseconds()> write_timeout_;

  std::vector<std::shared_ptr<const hostkey::Signer>> extra_host_keys_;
  std::mutex bind_mu_;  // libssh's bind is not shared between threads
  std::shared_ptr<ssh_bind_struct> bind_;
  ConnServer core_;  // last: its threads use the members above
};

}  // namespace quorvalis::ssh
