// ConnServer: the accept loop every listener of the daemons shares (Telnet,
// SSH, inbound BinkP). Each accepted connection is served on a thread of its
// own; the server keeps those threads, joins them once they end, caps how
// many connections are open at once (overall, and per address when asked),
// refuses a connection whose thread cannot be started instead of failing,
// and on Shutdown stops accepting, hangs every connection up and waits for
// them.
//
// Thread-safety: Serve runs on one thread; Close, Shutdown, Active and
// ListeningAddr may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"

namespace quorvalis {

// Why a connection was closed as soon as it was accepted.
enum class Refusal {
  kServerFull,   // max_connections are open
  kAddressFull,  // the address has max_per_address open
  kNoThread,     // its thread could not be started
};
// "too many connections", "too many connections from it", "no thread for it".
std::string_view RefusalText(Refusal why);

// What callers turned away read: the board is full (or a thread could not be
// started for them), or their address has all the connections it may have.
inline constexpr std::string_view kBusyLine =
    "All nodes are busy. Please try again in a few minutes.";
inline constexpr std::string_view kAddressFullLine = "Too many connections from your address.";
// The caller's line for a refusal.
std::string_view RefusalLine(Refusal why);

struct ConnServerOptions {
  // Prefix of the listener's errors: "<name>: listen %s: %w", "<name>: accept: %w".
  std::string name;
  // Connections open at once; 0 or less: no cap.
  int max_connections = 0;
  // Connections open at once from one address, asked at each accept (so a
  // reloaded setting applies); absent, 0 or less: no cap.
  std::function<int()> max_per_address;
  // Told of every refusal (for the activity log); optional.
  std::function<void(const std::string& remote_addr, Refusal why)> refused;
  // The bytes a refused peer is sent before the close, in its listener's
  // own protocol (a text line, an SSH disconnect, a BinkP busy frame, an
  // HTTP answer); absent or empty: closed without a word. They are written
  // off the accept loop, and the connection lingers a moment so that what
  // the peer sent first does not reset it before it has read them.
  std::function<std::string(Refusal why)> refusal_notice;
  // The longest a write to a peer may wait while the peer takes nothing
  // (TcpConn::SetWriteTimeout), asked at each accept; absent or zero: no
  // limit. A peer that stops reading would otherwise hold its connection
  // (and its caller's node) for good.
  std::function<std::chrono::milliseconds()> write_timeout;
};

// The write timeout the caller transports use unless told otherwise.
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};

// A caller transport's options: named name, with kDefaultWriteTimeout
// where options set no write timeout.
ConnServerOptions CallerOptions(std::string name, ConnServerOptions options);

class ConnServer {
 public:
  // Serves one connection on its own thread. ctx ends when the server shuts
  // down (or the Context given to Serve ends): a handler that waits on the
  // network hangs up through ctx.OnCancel.
  using Handler = std::function<void(const Context& ctx, std::unique_ptr<TcpConn> conn)>;
  // Starts fn on a new thread; throws std::system_error when it cannot.
  using ThreadStarter = std::function<std::jthread(std::function<void()> fn)>;

  ConnServer(ConnServerOptions options, Handler handler);
  // Shutdown(). Serve must have returned before the server goes away.
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Listens on addr, then Serve.
  Error ListenAndServe(const std::string& addr, const Context& ctx = Context());
  // Accepts on listener until Close, the end of ctx, or an accept failure
  // that is not a passing shortage (out of descriptors or memory: it waits
  // and tries again); returns "<name>: accept: %w" and closes the listener.
  Error Serve(std::unique_ptr<TcpListener> listener, const Context& ctx = Context());

  // The bound address while serving ("" otherwise), e.g. "127.0.0.1:40123".
  std::string ListeningAddr() const;
  // Stops accepting: Serve returns. Connections go on.
  void Close();
  // Close, then end every connection's Context and wait for their threads.
  void Shutdown();
  // Connections whose handler has not returned yet.
  int Active() const;

  // Replaces how threads are started (tests inject a failure).
  void SetThreadStarter(ThreadStarter starter);

 private:
  struct Worker;
  class Refuser;
  void Reap(bool all);
  // Counts the connection in, or says why not.
  std::optional<Refusal> Admit(const std::string& ip);
  void Release(const std::string& ip);

  const ConnServerOptions options_;
  const Handler handler_;
  ThreadStarter start_thread_;  // guarded by mu_

  mutable std::mutex mu_;
  TcpListener* listener_ = nullptr;  // while Serve runs
  std::string bound_;
  bool closed_ = false;
  bool shutting_down_ = false;
  int open_ = 0;                            // admitted and not yet released
  std::map<std::string, int> per_address_;  // the same, by address
  std::list<std::shared_ptr<Worker>> workers_;
  std::unique_ptr<Refuser> refuser_;  // started at the first refusal with a notice
};

}  // namespace quorvalis
