#include "base/conn_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/stdlog.h"

namespace quorvalis {

namespace {

// The per-address key: the address without the port, an IPv4 address carried
// in IPv6 form written as plain IPv4.
std::string AddressKey(const TcpConn& conn) {
  std::string ip = conn.RemoteIP();
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.compare(0, kMapped.size(), kMapped) == 0 &&
      ip.find('.') != std::string::npos) {
    ip = ip.substr(kMapped.size());
  }
  return ip;
}

// Accept failures that pass once other connections end or memory frees up.
bool Passing(const Error& err) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (IsErrno(err, e)) return true;
  }
  return false;
}

}  // namespace

std::string_view RefusalText(Refusal why) {
  switch (why) {
    case Refusal::kServerFull:
      return "too many connections";
    case Refusal::kAddressFull:
      return "too many connections from it";
    case Refusal::kNoThread:
      return "no thread for it";
  }
  return "refused";
}

std::string_view RefusalLine(Refusal why) {
  return why == Refusal::kAddressFull ? kAddressFullLine : kBusyLine;
}

// Tells refused peers why, on one thread of its own so that the accept loop
// never waits on them: writes the notice, stops sending, and keeps the
// connection (discarding what the peer sends) until the peer closes or a
// short linger passes. Closing at once with the peer's first bytes unread
// would reset the connection and could lose the notice. Past kMaxLingering
// connections a flood is closed without a word.
class ConnServer::Refuser {
 public:
  static constexpr size_t kMaxLingering = 64;
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr auto kWriteLimit = std::chrono::seconds(1);

  Refuser() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~Refuser() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // Takes the connection over; closes it at once when too many linger.
  void Add(std::unique_ptr<TcpConn> conn, std::string notice) {
    {
      std::lock_guard lock(mu_);
      if (count_ < kMaxLingering) {
        ++count_;
        incoming_.push_back({std::move(conn), std::move(notice)});
        cv_.notify_all();
        return;
      }
    }
    (void)conn->Close();
  }

 private:
  struct Pending {
    std::unique_ptr<TcpConn> conn;
    std::string notice;
  };
  struct Lingering {
    std::unique_ptr<TcpConn> conn;
    std::chrono::steady_clock::time_point until;
  };

  void Run(const std::stop_token& stop) {
    std::vector<Lingering> lingering;
    while (!stop.stop_requested()) {
      std::deque<Pending> fresh;
      {
        std::unique_lock lock(mu_);
        if (lingering.empty()) {
          cv_.wait(lock, [&] { return stop.stop_requested() || !incoming_.empty(); });
        }
        fresh.swap(incoming_);
      }
      const auto now = std::chrono::steady_clock::now();
      for (Pending& p : fresh) {
        p.conn->SetWriteDeadline(now + kWriteLimit);
        (void)p.conn->Write(p.notice);
        (void)p.conn->CloseWrite();
        lingering.push_back({std::move(p.conn), now + kLinger});
      }
      if (lingering.empty()) continue;
      std::vector<pollfd> fds;
      for (const Lingering& l : lingering) fds.push_back({l.conn->fd(), POLLIN, 0});
      (void)::poll(fds.data(), fds.size(), 50);
      const auto after = std::chrono::steady_clock::now();
      size_t closed = 0;
      for (size_t i = lingering.size(); i-- > 0;) {
        bool done = after >= lingering[i].until;
        if (!done && fds[i].revents != 0) {
          char sink[4096];
          ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT);
          done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done) {
          (void)lingering[i].conn->Close();
          lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
          ++closed;
        }
      }
      std::lock_guard lock(mu_);
      count_ -= closed;
    }
    for (Lingering& l : lingering) (void)l.conn->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> incoming_;  // guarded by mu_
  size_t count_ = 0;              // incoming and lingering; guarded by mu_
  std::jthread thread_;           // last: it uses the members above
};

// One served connection: its thread, and the Context that hangs it up.
struct ConnServer::Worker {
  std::jthread thread;
  Context ctx;
  std::atomic<bool> done{false};
};

ConnServer::ConnServer(ConnServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      start_thread_([](std::function<void()> fn) { return std::jthread(std::move(fn)); }) {}

ConnServer::~ConnServer() { Shutdown(); }

void ConnServer::SetThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(mu_);
  start_thread_ = std::move(starter);
}

Error ConnServer::ListenAndServe(const std::string& addr, const Context& ctx) {
  Result<std::unique_ptr<TcpListener>> listener = Listen(addr);
  if (!listener.ok()) return Errorf("%s: listen %s: %w", options_.name, addr, listener.error());
  return Serve(std::move(*listener), ctx);
}

std::optional<Refusal> ConnServer::Admit(const std::string& ip) {
  // Asked before taking the lock: the setting may be read from a file.
  const int per_address = options_.max_per_address ? options_.max_per_address() : 0;
  std::lock_guard lock(mu_);
  if (options_.max_connections > 0 && open_ >= options_.max_connections) {
    return Refusal::kServerFull;
  }
  int& from_ip = per_address_[ip];
  if (per_address > 0 && from_ip >= per_address) {
    if (from_ip == 0) per_address_.erase(ip);
    return Refusal::kAddressFull;
  }
  ++from_ip;
  ++open_;
  return std::nullopt;
}

void ConnServer::Release(const std::string& ip) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = per_address_.find(ip);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

Error ConnServer::Serve(std::unique_ptr<TcpListener> listener, const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) listener->Close();
    listener_ = listener.get();
    bound_ = listener->Addr();
  }
  // Logs the refusal; tells the peer, or closes it at once.
  auto refuse = [&](std::unique_ptr<TcpConn> conn, const std::string& remote, Refusal why) {
    if (options_.refused) options_.refused(remote, why);
    std::string notice = options_.refusal_notice ? options_.refusal_notice(why) : std::string();
    if (!notice.empty()) {
      std::lock_guard lock(mu_);
      if (!shutting_down_) {
        if (!refuser_) refuser_ = std::make_unique<Refuser>();
        refuser_->Add(std::move(conn), std::move(notice));
        return;
      }
    }
    (void)conn->Close();
  };
  Error result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    Result<std::unique_ptr<TcpConn>> accepted = listener->Accept(ctx);
    if (!accepted.ok()) {
      if (Passing(accepted.error()) && ctx.Wait(backoff)) {
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = Errorf("%s: accept: %w", options_.name, accepted.error());
      break;
    }
    backoff = std::chrono::milliseconds(5);
    Reap(false);
    if (options_.write_timeout) (*accepted)->SetWriteTimeout(options_.write_timeout());
    // Shared between this loop and the thread, so that a thread that cannot
    // start leaves the connection here to be closed.
    auto conn = std::make_shared<std::unique_ptr<TcpConn>>(std::move(*accepted));
    const std::string remote = (*conn)->RemoteAddr();
    const std::string ip = AddressKey(**conn);
    if (std::optional<Refusal> why = Admit(ip)) {
      refuse(std::move(*conn), remote, *why);
      continue;
    }
    auto worker = std::make_shared<Worker>();
    worker->ctx = ctx.WithCancel();
    std::unique_lock lock(mu_);
    if (shutting_down_) worker->ctx.Cancel();
    try {
      worker->thread = start_thread_([this, worker, conn, ip, remote] {
        try {
          handler_(worker->ctx, std::move(*conn));
        } catch (const std::exception& e) {
          StdLogf("[error] %s: connection from %s: %s", options_.name, remote, e.what());
        } catch (...) {
          StdLogf("[error] %s: connection from %s: unknown exception", options_.name, remote);
        }
        conn->reset();
        Release(ip);
        worker->done = true;
      });
    } catch (const std::system_error&) {
      lock.unlock();
      Release(ip);
      refuse(std::move(*conn), remote, Refusal::kNoThread);
      continue;
    }
    workers_.push_back(worker);
  }
  std::lock_guard lock(mu_);
  listener->Close();
  listener_ = nullptr;
  bound_.clear();
  return result;
}

}  // namespace quorvalis

namespace quorvalis {

std::string ConnServer::ListeningAddr() const {
  std::lock_guard lock(mu_);
  return bound_;
}

void ConnServer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (listener_ != nullptr) listener_->Close();
}

void ConnServer::Shutdown() {
  Close();
  std::unique_ptr<Refuser> refuser;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& w : workers_) w->ctx.Cancel();
    refuser = std::move(refuser_);
  }
  refuser.reset();  // closes whatever still lingers
  Reap(true);
}

int ConnServer::Active() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Joins finished workers (all of them when all is set, waiting for each).
void ConnServer::Reap(bool all) {
  std::list<std::shared_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) {
    if (!w->thread.joinable()) continue;
    // A handler that shuts its own server down cannot wait for itself; its
    // thread ends right after and touches nothing of the server's but the
    // worker it shares.
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
    } else {
      w->thread.join();
    }
  }
}

ConnServerOptions CallerOptions(std::string name, ConnServerOptions options) {
  options.name = std::move(name);
  if (!options.write_timeout) options.write_timeout = [] { return kDefaultWriteTimeout; };
  return options;
}

}  // namespace quorvalis
