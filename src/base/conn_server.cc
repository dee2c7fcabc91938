#include "base/conn_server.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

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
  auto refuse = [&](const std::string& remote, Refusal why) {
    if (options_.refused) options_.refused(remote, why);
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
      (void)(*conn)->Close();
      refuse(remote, *why);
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
      (void)(*conn)->Close();
      conn->reset();
      Release(ip);
      refuse(remote, Refusal::kNoThread);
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
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& w : workers_) w->ctx.Cancel();
  }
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

}  // namespace quorvalis
