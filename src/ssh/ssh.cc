#include "ssh/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/stdlog.h"
#include "ssh/pacer.h"

namespace quorvalis::ssh {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Input a session holds before the loop leaves the rest in libssh (whose
// channel window then makes the client wait), and output it queues before
// Write waits. The output side is larger: a file transfer writes in bursts,
// and a small queue makes the writer and the loop take turns for every piece.
constexpr size_t kInLimit = 64 * 1024;
constexpr size_t kOutLimit = 256 * 1024;
// Largest piece handed to libssh at once (it splits into packets itself).
constexpr size_t kWriteChunk = 32 * 1024;
// Longest the event loop sleeps, so grace periods and the idle limit are
// noticed even when nothing arrives.
constexpr std::chrono::milliseconds kMaxPollWait{1000};
// How long a hang-up (a server's Shutdown) lets the output the visits wrote
// last, such as the board's stop line, go out first.
constexpr std::chrono::milliseconds kStopDrain{1000};

int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

// An eventfd the event loop polls beside the socket, so other threads can
// make it look at the sessions' buffers again.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake() {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t v;
    if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// ---- Session ----

Session::Session(std::string remote_addr, std::shared_ptr<Waker> waker,
                 std::chrono::milliseconds write_timeout)
    : TerminalConn("ssh", std::move(remote_addr), "unknown", {80, 24}),
      waker_(std::move(waker)),
      write_timeout_(write_timeout) {}

Session::~Session() = default;

Result<size_t> Session::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error(ErrClosed);
    size_t have = in_.size() - in_pos_;
    if (have > 0) {
      size_t n = std::min(have, buf.size());
      std::copy_n(in_.data() + in_pos_, n, buf.data());
      in_pos_ += n;
      if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
      } else if (in_pos_ >= kInLimit / 4) {
        in_.erase(0, in_pos_);  // a reader taking small bites must not grow in_
        in_pos_ = 0;
      }
      if (starved_) waker_->Wake();
      return n;
    }
    if (starved_) {
      waker_->Wake();  // input still waits in libssh, even after an EOF
    } else if (eof_) {
      return Error(ErrEOF);
    }
    if (read_deadline_) {
      if (SteadyClock::now() >= *read_deadline_) return Error(ErrTimeout);
      cv_.wait_until(lock, *read_deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

Result<size_t> Session::Write(std::string_view data) {
  std::lock_guard write_lock(write_mu_);
  std::unique_lock lock(mu_);
  size_t done = 0;
  const auto room = [&] { return closed_ || gone_ || OutPending() < kOutLimit; };
  while (done < data.size()) {
    if (write_timeout_.count() <= 0) {
      cv_.wait(lock, room);
    } else {
      // The queue drains only as far as the client's window lets it, and
      // the window opens only as the client reads: output leaving the
      // queue is the client's progress, and restarts the wait.
      const auto waiting_since = SteadyClock::now();
      while (!room()) {
        const auto until = std::max(waiting_since, taken_at_) + write_timeout_;
        if (SteadyClock::now() >= until) {
          Stall();
          return Error(ErrTimeout);
        }
        cv_.wait_until(lock, until);
      }
    }
    if (closed_) return Error(ErrClosed);
    if (gone_) return Error(ErrEOF);
    size_t n = std::min(kOutLimit - OutPending(), data.size() - done);
    out_.append(data.substr(done, n));
    done += n;
    waker_->Wake();
  }
  return data.size();
}

void Session::ConsumeOut(size_t n) {
  if (n > 0) taken_at_ = SteadyClock::now();
  out_pos_ += std::min(n, OutPending());
  if (out_pos_ == out_.size()) {
    DropOut();
  } else if (out_pos_ >= out_.size() / 2) {
    // Moving the rest only once half is sent keeps a busy queue from
    // moving the same bytes again for every piece sent.
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
}

void Session::Stall() {
  closed_ = true;
  stalled_ = true;
  in_.clear();
  in_pos_ = 0;
  DropOut();
  cv_.notify_all();
  waker_->Wake();
}

Error Session::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  in_.clear();
  in_pos_ = 0;
  cv_.notify_all();
  waker_->Wake();
  return {};
}

std::string Session::ClientLocale() const {
  std::lock_guard lock(mu_);
  if (!lc_all_.empty()) return lc_all_;
  return lc_ctype_.empty() ? lang_ : lc_ctype_;
}

void Session::SetReportedSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    SetWindowSize({80, 24});
  } else {
    SetWindowSize({width, height});
  }
}

void Session::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  cv_.notify_all();
}

// ---- Connection ----

// One session channel as the event loop keeps it. Touched only by the
// connection's thread (libssh callbacks run there too), except handler_done.
struct ChannelState {
  Connection* conn = nullptr;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<Session> session;
  bool start = false;  // a shell or exec request came, or requests ended
  bool remote_closed = false;
  bool close_sent = false;
  std::optional<SteadyClock::time_point> close_by;  // end of the grace period
  bool handler_started = false;
  std::atomic<bool> handler_done{false};
  std::jthread handler;
  SteadyClock::time_point opened_at = SteadyClock::now();
  bool expired = false;  // closed for not asking for a shell in time
  OutputPacer pacer;     // keeps output a short way ahead of the client
};

class Connection {
 public:
  Connection(Server* server, ssh_session session, int fd, std::string remote,
             std::chrono::milliseconds handshake_timeout, std::chrono::milliseconds start_timeout,
             std::chrono::milliseconds write_timeout)
      : server_(server),
        session_(session),
        waker_(std::make_shared<Waker>()),
        remote_(std::move(remote)),
        handshake_timeout_(handshake_timeout),
        start_timeout_(std::min(start_timeout, handshake_timeout)),
        write_timeout_(write_timeout),
        fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends, on the calling thread.
  void Run() {
    Serve();
    if (stop_) Drain();
    Teardown();
  }

  // Asks Run to end soon; any thread.
  void Stop() {
    stop_ = true;
    waker_->Wake();
    // A thread inside the key exchange waits in libssh's own poll; cutting
    // the socket ends that wait. Past it, the loop wakes, and the socket
    // stays for the output still queued (Drain).
    std::lock_guard lock(fd_mu_);
    if (fd_ >= 0 && !looping_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void Serve();
  // Sends what the sessions queued and closes their channels, for at most
  // kStopDrain.
  void Drain();
  void Teardown();
  bool Alive() const {
    return ssh_is_connected(session_) != 0 &&
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }
  void Pump();
  void PumpChannel(ChannelState& c);
  void StartHandler(ChannelState& c);
  void ExpireUnstarted(SteadyClock::time_point now);
  void ReleaseFinished();

  static int OnAuthPassword(ssh_session, const char*, const char*, void*) {
    // SSH is only the pipe: the caller logs in to the board inside it.
    return SSH_AUTH_SUCCESS;
  }
  static ssh_channel OnSessionOpen(ssh_session session, void* userdata);
  static int OnMessage(ssh_session, ssh_message, void*) {
    // Whatever no callback took (port forwarding, agent, X11, environment,
    // subsystems, global requests): libssh's standard refusal.
    return 1;
  }
  static int OnWake(socket_t, int, void* userdata) {
    static_cast<Connection*>(userdata)->waker_->Drain();
    return 0;
  }
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                    void* userdata);
  static void OnEof(ssh_session, ssh_channel, void* userdata);
  static void OnClose(ssh_session, ssh_channel, void* userdata);
  static int OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* userdata);
  static int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                            void* userdata);
  static int OnEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata);
  static int OnShell(ssh_session, ssh_channel, void* userdata) {
    static_cast<ChannelState*>(userdata)->start = true;
    return 0;
  }
  static int OnExec(ssh_session, ssh_channel, const char*, void* userdata) {
    // The command is ignored: it starts the same visit as a shell.
    static_cast<ChannelState*>(userdata)->start = true;
    return 0;
  }

  Server* const server_;
  ssh_session session_;
  ssh_event event_ = nullptr;
  const std::shared_ptr<Waker> waker_;
  const std::string remote_;
  const std::chrono::milliseconds handshake_timeout_;
  const std::chrono::milliseconds start_timeout_;
  const std::chrono::milliseconds write_timeout_;
  ssh_server_callbacks_struct server_callbacks_{};
  // unique_ptr: libssh keeps pointers to each entry's callbacks.
  std::vector<std::unique_ptr<ChannelState>> channels_;
  std::atomic<bool> stop_{false};
  std::mutex fd_mu_;  // guards fd_ against reuse once libssh closes it
  int fd_;
  bool looping_ = false;  // guarded by fd_mu_: past the key exchange
};

ssh_channel Connection::OnSessionOpen(ssh_session session, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (self->stop_) return nullptr;
  size_t open = 0;
  for (const auto& c : self->channels_) open += c->close_sent ? 0 : 1;
  if (open >= maxChannelsPerConnection) return nullptr;
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return nullptr;
  auto c = std::make_unique<ChannelState>();
  c->conn = self;
  c->channel = channel;
  c->session = std::make_shared<Session>(self->remote_, self->waker_, self->write_timeout_);
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c.get();
  c->callbacks.channel_data_function = OnData;
  c->callbacks.channel_eof_function = OnEof;
  c->callbacks.channel_close_function = OnClose;
  c->callbacks.channel_pty_request_function = OnPty;
  c->callbacks.channel_pty_window_change_function = OnWindowChange;
  c->callbacks.channel_env_request_function = OnEnv;
  c->callbacks.channel_shell_request_function = OnShell;
  c->callbacks.channel_exec_request_function = OnExec;
  if (ssh_set_channel_callbacks(channel, &c->callbacks) != SSH_OK) {
    ssh_channel_free(channel);
    return nullptr;
  }
  self->channels_.push_back(std::move(c));
  return channel;
}

int Connection::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* userdata) {
  Session& s = *static_cast<ChannelState*>(userdata)->session;
  if (is_stderr) return static_cast<int>(len);  // a caller has no stderr to send
  std::lock_guard lock(s.mu_);
  if (s.closed_) return static_cast<int>(len);  // nobody reads any more
  size_t room = kInLimit - std::min(kInLimit, s.in_.size() - s.in_pos_);
  size_t n = std::min<size_t>(len, room);
  if (n > 0) {
    s.in_.append(static_cast<const char*>(data), n);
    s.cv_.notify_all();
  }
  if (n < len) s.starved_ = true;
  return static_cast<int>(n);
}

void Connection::OnEof(ssh_session, ssh_channel, void* userdata) {
  Session& s = *static_cast<ChannelState*>(userdata)->session;
  std::lock_guard lock(s.mu_);
  s.eof_ = true;
  s.cv_.notify_all();
}

void Connection::OnClose(ssh_session, ssh_channel, void* userdata) {
  auto* c = static_cast<ChannelState*>(userdata);
  c->remote_closed = true;
  c->start = true;  // the request stream has ended
  Session& s = *c->session;
  std::lock_guard lock(s.mu_);
  s.eof_ = true;
  s.gone_ = true;
  s.DropOut();
  s.cv_.notify_all();
}

int Connection::OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                      void* userdata) {
  Session& s = *static_cast<ChannelState*>(userdata)->session;
  s.SetTermType(term && *term ? term : "unknown");
  s.SetReportedSize(width, height);
  return 0;
}

int Connection::OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                               void* userdata) {
  Session& s = *static_cast<ChannelState*>(userdata)->session;
  s.SetReportedSize(width, height);
  return 0;
}

int Connection::OnEnv(ssh_session, ssh_channel, const char* name, const char* value,
                      void* userdata) {
  // Only the locale is noted, and only as a hint about the client's
  // terminal; nothing is set. The request is refused as every other.
  constexpr size_t kMaxLocale = 64;
  Session& s = *static_cast<ChannelState*>(userdata)->session;
  std::string_view n = name ? name : "";
  std::string v = value ? value : "";
  if (v.size() > kMaxLocale) return -1;
  std::lock_guard lock(s.mu_);
  if (n == "LANG") s.lang_ = v;
  if (n == "LC_ALL") s.lc_all_ = v;
  if (n == "LC_CTYPE") s.lc_ctype_ = v;
  return -1;
}

void Connection::Serve() {
  if (waker_->fd() < 0 || stop_) return;
  ssh_callbacks_init(&server_callbacks_);
  server_callbacks_.userdata = this;
  server_callbacks_.auth_password_function = OnAuthPassword;
  server_callbacks_.channel_open_request_session_function = OnSessionOpen;
  if (ssh_set_server_callbacks(session_, &server_callbacks_) != SSH_OK) return;
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
  ssh_set_message_callback(session_, OnMessage, this);

  // The key exchange runs in libssh's blocking mode, bounded by its timeout;
  // Stop cuts the socket to end it early.
  auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(handshake_timeout_);
  long secs = static_cast<long>(timeout_us.count() / 1000000);
  long usecs = static_cast<long>(timeout_us.count() % 1000000);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
  if (ssh_handle_key_exchange(session_) != SSH_OK) return;

  // From here on nothing may block: the loop serves every channel.
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (event_ == nullptr) return;
  if (ssh_event_add_session(event_, session_) != SSH_OK) return;
  if (ssh_event_add_fd(event_, waker_->fd(), POLLIN, OnWake, this) != SSH_OK) return;
  {
    std::lock_guard lock(fd_mu_);
    looping_ = true;
  }

  auto idle_since = SteadyClock::now();
  auto max_wait = std::min<std::chrono::milliseconds>(kMaxPollWait, start_timeout_ / 4);
  int wait_ms = std::max<int>(1, static_cast<int>(max_wait.count()));
  while (!stop_) {
    int rc = ssh_event_dopoll(event_, wait_ms);
    Pump();
    if (!Alive()) break;
    if (rc == SSH_ERROR && errno != EINTR) break;
    auto now = SteadyClock::now();
    ExpireUnstarted(now);
    bool visiting = false;
    for (const auto& c : channels_) visiting = visiting || (c->handler_started && !c->handler_done);
    if (visiting) {
      idle_since = now;
    } else if (now - idle_since >= start_timeout_) {
      // Never authenticated, never asked for a shell, or the visits ended
      // long ago: the connection holds a thread for nobody.
      break;
    }
  }
}

void Connection::Drain() {
  if (event_ == nullptr) return;
  // The visits' sessions are closed: each channel closes once its output is
  // out, and the client's answering close says it has all of it (a client
  // told to disconnect may drop what it has not written out yet).
  for (auto& c : channels_) (void)c->session->Close();
  const auto until = SteadyClock::now() + kStopDrain;
  while (Alive() && SteadyClock::now() < until) {
    bool open = false;
    for (size_t i = 0; i < channels_.size(); ++i) {
      PumpChannel(*channels_[i]);
      open = open || !channels_[i]->remote_closed;
    }
    if (!open) return;
    (void)ssh_event_dopoll(event_, 10);
  }
}

void Connection::Pump() {
  // By index: libssh may call OnSessionOpen (which appends) from within.
  for (size_t i = 0; i < channels_.size(); ++i) PumpChannel(*channels_[i]);
  ReleaseFinished();
}

void Connection::PumpChannel(ChannelState& c) {
  Session& s = *c.session;

  // Input libssh still holds because the session had no room for it.
  for (;;) {
    size_t room;
    {
      std::lock_guard lock(s.mu_);
      if (!s.starved_ || s.closed_) break;
      room = kInLimit - std::min(kInLimit, s.in_.size() - s.in_pos_);
    }
    if (room == 0) break;
    char buf[16 * 1024];
    int n = ssh_channel_read_nonblocking(c.channel, buf,
                                         static_cast<uint32_t>(std::min(room, sizeof buf)), 0);
    std::lock_guard lock(s.mu_);
    if (n <= 0) {
      s.starved_ = false;
      break;
    }
    if (!s.closed_) s.in_.append(buf, static_cast<size_t>(n));
    s.cv_.notify_all();
  }

  // Output, as far as the client's window and the pace allow.
  while (!c.remote_closed && !c.close_sent) {
    std::string chunk;
    {
      std::lock_guard lock(s.mu_);
      if (s.OutPending() == 0 || s.gone_) break;
      uint32_t room = c.pacer.Allowance(ssh_channel_window_size(c.channel), SteadyClock::now());
      if (room == 0) break;
      chunk = s.out_.substr(s.out_pos_, std::min<size_t>({s.OutPending(), room, kWriteChunk}));
    }
    int n = ssh_channel_write(c.channel, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n > 0) c.pacer.Sent(static_cast<uint32_t>(n));
    std::lock_guard lock(s.mu_);
    if (n < 0) {
      s.gone_ = true;
      s.DropOut();
      s.cv_.notify_all();
      break;
    }
    s.ConsumeOut(static_cast<size_t>(n));
    s.cv_.notify_all();
    if (static_cast<size_t>(n) < chunk.size()) break;
  }

  // The handler closed the session: close the channel once its output is
  // out. A session hung up for taking no output is closed at once, and its
  // connection ended: the client has stopped reading, and every channel of
  // the connection waits behind the same stalled socket.
  bool closed, pending, stalled;
  {
    std::lock_guard lock(s.mu_);
    closed = s.closed_;
    stalled = s.stalled_;
    pending = s.OutPending() > 0 && !s.gone_;
  }
  if (stalled) stop_ = true;
  if (closed && !c.close_sent) {
    auto now = SteadyClock::now();
    if (!c.close_by) c.close_by = now + closeGracePeriod;
    if (stalled || !pending || c.remote_closed || now >= *c.close_by) {
      if (!c.remote_closed && !stalled) {
        ssh_channel_request_send_exit_status(c.channel, 0);
        ssh_channel_send_eof(c.channel);
      }
      ssh_channel_close(c.channel);
      c.close_sent = true;
      std::lock_guard lock(s.mu_);
      s.gone_ = true;
      s.DropOut();
      s.cv_.notify_all();
    }
  }

  if (c.start && !c.handler_started) StartHandler(c);
}

void Connection::StartHandler(ChannelState& c) {
  c.handler_started = true;
  server_->active_sessions_++;
  c.handler =
      std::jthread([server = server_, session = c.session, done = &c.handler_done, waker = waker_] {
        try {
          server->Handler(*session);
        } catch (const std::exception& e) {
          StdLogf("[error] ssh: session %s: %s", session->RemoteAddr(), e.what());
        } catch (...) {
          StdLogf("[error] ssh: session %s: unknown exception", session->RemoteAddr());
        }
        (void)session->Close();
        server->active_sessions_--;
        done->store(true);
        waker->Wake();
      });
}

// Closes the session channels that have not asked for a shell or a command
// within the start time.
void Connection::ExpireUnstarted(SteadyClock::time_point now) {
  for (auto& c : channels_) {
    if (c->start || c->handler_started || c->close_sent) continue;
    if (now - c->opened_at < start_timeout_) continue;
    ssh_channel_close(c->channel);
    c->close_sent = true;
    c->expired = true;
  }
  ReleaseFinished();
}

// Frees the channels whose handler has returned (or that expired before one
// started) and whose close is sent.
void Connection::ReleaseFinished() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    ChannelState& c = **it;
    if ((c.expired || (c.handler_started && c.handler_done)) && c.close_sent) {
      if (c.handler.joinable()) c.handler.join();
      // libssh may still get the client's close for this channel later.
      ssh_remove_channel_callbacks(c.channel, &c.callbacks);
      ssh_channel_free(c.channel);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::Teardown() {
  for (auto& c : channels_) {
    Session& s = *c->session;
    std::lock_guard lock(s.mu_);
    s.eof_ = true;
    s.starved_ = false;  // what libssh still held goes with the connection
    s.gone_ = true;
    s.DropOut();
    s.cv_.notify_all();
  }
  if (event_ != nullptr) {
    ssh_event_remove_fd(event_, waker_->fd());
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  for (auto& c : channels_) ssh_remove_channel_callbacks(c->channel, &c->callbacks);
  {
    std::lock_guard lock(fd_mu_);
    fd_ = -1;  // libssh closes it below
  }
  ssh_set_blocking(session_, 0);
  ssh_disconnect(session_);
  ssh_free(session_);  // frees the channels too
  session_ = nullptr;
  // A channel whose requests ended without a shell still gets its visit,
  // which finds the connection gone at once.
  for (auto& c : channels_) {
    if (!c->handler_started && !c->expired) StartHandler(*c);
  }
  for (auto& c : channels_) {
    if (c->handler.joinable()) c->handler.join();
  }
  channels_.clear();
}

// ---- Refusal ----

std::string RefusalNotice(std::string_view text) {
  constexpr unsigned char kMsgDisconnect = 1;
  constexpr std::uint32_t kTooManyConnections = 12;
  constexpr size_t kBlock = 8;  // before the key exchange: no cipher, blocks of 8
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  std::string payload(1, static_cast<char>(kMsgDisconnect));
  u32(payload, kTooManyConnections);
  u32(payload, static_cast<std::uint32_t>(text.size()));
  payload.append(text);
  u32(payload, 0);  // language tag
  // uint32 length, byte padding length, payload, padding of at least 4 so
  // that the whole is a multiple of the block.
  size_t padding = kBlock - (4 + 1 + payload.size()) % kBlock;
  if (padding < 4) padding += kBlock;
  std::string out = "SSH-2.0-Quorvalis\r\n";
  u32(out, static_cast<std::uint32_t>(1 + payload.size() + padding));
  out.push_back(static_cast<char>(padding));
  out += payload;
  out.append(padding, '\0');
  return out;
}

// ---- Server ----

Server::Server(std::string addr, std::shared_ptr<const hostkey::Signer> host_key,
               HandlerFunc handler, ConnServerOptions options)
    : Addr(std::move(addr)),
      HostKey(std::move(host_key)),
      Handler(std::move(handler)),
      write_timeout_(options.write_timeout
                         ? options.write_timeout
                         : [] { return std::chrono::milliseconds(kDefaultWriteTimeout); }),
      core_(
          [&] {
            options.name = "ssh";
            options.write_timeout = write_timeout_;
            return std::move(options);
          }(),
          [this](const Context& ctx, std::unique_ptr<TcpConn> conn) {
            Serve(ctx, std::move(conn));
          }) {}

Server::~Server() { Shutdown(); }

namespace {

struct BindDeleter {
  void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using BindPtr = std::unique_ptr<ssh_bind_struct, BindDeleter>;

// A bind offering every key (one of each type: libssh keeps one per type).
Result<BindPtr> NewBind(const std::vector<const hostkey::Signer*>& host_keys) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { ssh_init(); });
  BindPtr bind(ssh_bind_new());
  if (!bind) return Error::New("ssh: creating the server failed");
  bool process_config = false;  // no system-wide libssh server settings
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  for (const hostkey::Signer* host_key : host_keys) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(host_key->Text().c_str(), nullptr, NoPassphrase, nullptr,
                                      &key) != SSH_OK) {
      return Error::New("ssh: host key: no unencrypted private key found");
    }
    // The bind takes the key over.
    if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
      ssh_key_free(key);
      return Errorf("ssh: host key: %s", ssh_get_error(bind.get()));
    }
  }
  return bind;
}

}  // namespace

Error Server::ListenAndServe(const Context& ctx) {
  if (!HostKey) return Error::New("ssh: no host key");
  std::vector<const hostkey::Signer*> keys{HostKey.get()};
  for (const auto& k : extra_host_keys_) {
    if (k) keys.push_back(k.get());
  }
  BindPtr bind = TRY(NewBind(keys));
  {
    std::lock_guard lock(bind_mu_);
    bind_ = std::shared_ptr<ssh_bind_struct>(bind.release(), BindDeleter());
  }
  return core_.ListenAndServe(Addr, ctx);
}

// One accepted connection, on its own thread (ConnServer's).
void Server::Serve(const Context& ctx, std::unique_ptr<TcpConn> conn) {
  // libssh takes a descriptor of its own and closes it when done.
  std::string remote = conn->RemoteAddr();
  int fd = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
  conn.reset();
  if (fd < 0) return;
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(bind_mu_);
    if (!bind_ || ssh_bind_accept_fd(bind_.get(), session, fd) != SSH_OK) {
      ssh_free(session);
      return;
    }
  }
  Connection connection(this, session, fd, std::move(remote), handshake_timeout_.load(),
                        start_timeout_.load(), write_timeout_());
  Context::Registration hangup = ctx.OnCancel([&connection] { connection.Stop(); });
  connection.Run();
}

std::string Server::ListeningAddr() const { return core_.ListeningAddr(); }

void Server::Close() { core_.Close(); }

void Server::Shutdown() { core_.Shutdown(); }

int Server::ActiveConnections() const { return core_.Active(); }

}  // namespace quorvalis::ssh
