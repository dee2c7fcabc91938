/*
 * Opens TCP connections and listeners on non-blocking sockets and does all waiting in poll. Each
 * read, write or accept first tries the system call and waits only when the kernel reports that it
 * would block, then tries again. Connections and listeners also poll a wake pipe: closing sets the
 * closed flag first and then writes a byte, so a woken thread finds the flag set. Deadlines travel
 * as steady clock ticks, with zero for none. Descriptors are closed in the destructors, so an
 * object must outlive the calls that other threads have running on it.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quorvalis {

namespace {

using SteadyClock = std::chrono::steady_clock;

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Gives the same text forms that SplitHostPort takes apart, which RemoteIP and Listen rely on. A
// family other than IPv4 or IPv6 gives an empty string.
std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // Dual-stack sockets see IPv4 callers as ::ffff:a.b.c.d; show them as IPv4.
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return Sprintf("%s:%d", host, port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, port);
  }
  return "";
}

std::string PeerText(int fd, bool remote) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return SockaddrText(ss);
}

long long NowTicks() { return SteadyClock::now().time_since_epoch().count(); }

// Turns a deadline into a poll timeout: -1 (wait without limit) for no deadline, 0 once it has
// passed. The extra millisecond makes up for truncation, so 2.5 ms left becomes 3 and 0.4 ms
// becomes 1, not a 0 that would read as expired. The cap keeps the value within an int; WaitReady
// loops, so a longer wait simply takes several polls.
int PollTimeoutMs(long long deadline_ticks) {
  if (deadline_ticks == 0) return -1;
  long long left = deadline_ticks - NowTicks();
  if (left <= 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration(left)).count();
  return static_cast<int>(std::min<long long>(ms + 1, 1 << 30));
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, where a
// blocking one would hang.
void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Non-blocking at both ends, so that Drain can end and a wake-up write never blocks on a full
// pipe.
Error MakePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "pipe");
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // For "[::1]:24554" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("address %s: missing port in address", addr);
    }
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address %s: missing port in address", addr);
  // A second colon means an IPv6 address without brackets, where the port could not be told from
  // the last group. The port text itself is not checked here.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return Errorf("address %s: too many colons in address", addr);
  }
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd) {
  // Accept hands over a blocking socket, so the mode is set here for every connection. Both
  // addresses are read once and kept, which leaves them available after the peer has gone.
  SetNonBlocking(fd_);
  remote_ = PeerText(fd_, true);
  local_ = PeerText(fd_, false);
  (void)MakePipe(wake_pipe_);
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::string TcpConn::RemoteIP() const {
  auto hp = SplitHostPort(remote_);
  // If the address was not available, remote_ is empty, does not split, and is returned as it is.
  return hp ? hp->first : remote_;
}

// Success means only that the call is worth trying again. The deadline is passed by value, so a
// wait already running keeps the one it began with.
Error TcpConn::WaitReady(short events, long long deadline_ticks) {
  for (;;) {
    if (closed_) return Error(ErrClosed);
    int timeout = PollTimeoutMs(deadline_ticks);
    if (timeout == 0) return Error(ErrTimeout);
    // The wake byte is never drained on a connection, so one Close wakes a blocked reader and a
    // blocked writer alike. If the pipe could not be made its descriptor is -1, which poll
    // ignores.
    pollfd fds[2] = {{fd_, events, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    if (closed_) return Error(ErrClosed);
    if (n == 0) continue;  // re-check the deadline
    // Error and hang-up events count as ready too; the caller's next recv or send then reports
    // what happened.
    if (fds[0].revents != 0) return {};
  }
}

Result<size_t> TcpConn::Read(std::span<char> buf) {
  // A zero-length recv returns 0, which would be mistaken below for the peer's orderly close.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_) return Error(ErrClosed);
    // Receiving comes before any look at the deadline, so bytes that have already arrived are
    // returned even when it has passed.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return Error(ErrClosed);
      if (errno == ECONNRESET) return Error::FromErrno(errno, "read tcp " + remote_);
      return Error::FromErrno(errno, "read tcp " + remote_);
    }
    TRY(WaitReady(POLLIN, read_deadline_.load()));
  }
}

Result<size_t> TcpConn::Write(std::string_view data) {
  size_t done = 0;
  // When the peer last took nothing: the send buffer only frees up as the
  // peer acknowledges, so a send that takes bytes is the peer's progress.
  long long stalled_since = 0;
  while (done < data.size()) {
    if (closed_) return Error(ErrClosed);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalled_since = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      long long deadline = write_deadline_.load();
      // The earlier of the two limits wins. With a 150 ms timeout, a stall starting at 1000 ms
      // ends at 1150; if the peer takes bytes at 1100, the next stall gets a fresh 150 ms. A
      // wake-up after which send still takes nothing keeps the old start.
      if (const long long timeout = write_timeout_.load(); timeout > 0) {
        if (stalled_since == 0) stalled_since = NowTicks();
        if (deadline == 0 || stalled_since + timeout < deadline) deadline = stalled_since + timeout;
      }
      TRY(WaitReady(POLLOUT, deadline));
      continue;
    }
    if (closed_) return Error(ErrClosed);
    return Error::FromErrno(errno, "write tcp " + remote_);
  }
  return done;
}

Error TcpConn::ReadFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = Read(buf.subspan(got));
    if (!r) {
      // An end before the first byte stays ErrEOF, so callers can tell a clean end between
      // messages from one cut short, such as 2 bytes of 4.
      if (Is(r.error(), ErrEOF) && got > 0) return Error(ErrUnexpectedEOF);
      return r.error();
    }
    got += *r;
  }
  return {};
}

Error TcpConn::Close() {
  // The exchange lets one caller do the shutdown; later calls get ErrClosed.
  if (closed_.exchange(true)) return Error(ErrClosed);
  // Shut down rather than close: a thread blocked on this descriptor wakes,
  // and the number cannot be reused under it. The destructor closes it.
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
  }
  return {};
}

Error TcpConn::CloseWrite() {
  // closed_ stays false, so Read keeps working until the peer closes its side.
  if (::shutdown(fd_, SHUT_WR) != 0) return Error::FromErrno(errno, "shutdown");
  return {};
}

// ---- TcpListener ----

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  // poll cannot see a context, so cancellation is passed on as a byte in the wake pipe.
  auto reg = ctx.OnCancel([this] {
    char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
  });
  for (;;) {
    if (closed_) return Error(ErrClosed);
    if (ctx.Done()) return ctx.Err();
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return std::make_unique<TcpConn>(fd);
    }
    // ECONNABORTED concerns one caller that left before being accepted, not the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return Error(ErrClosed);
      // Out of descriptors and the like: report, the caller decides to go on.
      return Error::FromErrno(errno, "accept tcp " + addr_);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      // Rounded up by one millisecond so that poll does not return just short of the context's
      // end.
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1);
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
    // A byte left by a cancelled Accept would make every later poll return at once. After Close it
    // stays, since the loop ends on closed_.
    if (fds[1].revents != 0 && !closed_) Drain(wake_pipe_[0]);
  }
}

Result<std::unique_ptr<TcpListener>> Listen(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Errorf("listen tcp %s: %v", addr, hp.error());
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // With no host, an IPv6 socket that also takes IPv4 serves all interfaces; the IPv4 lookup below
  // is the fallback when the IPv6 one fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return Errorf("listen tcp %s: %s", addr, gai_strerror(gai));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // all interfaces means IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // The kernel's own limit, not 128: hundreds of callers arriving at once
    // would otherwise overflow the accept queue, and a client whose
    // handshake the kernel then drops waits for a greeting that never comes.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Error::FromErrno(errno, "bind");
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    SetNonBlocking(fd);
    std::unique_ptr<TcpListener> l(new TcpListener());
    // The listener owns the descriptor before the pipe is made, so a failure there closes it
    // through the destructor.
    l->fd_ = fd;
    TRY(MakePipe(l->wake_pipe_));
    // Read back from the socket because port 0 lets the kernel choose the real port.
    l->addr_ = PeerText(fd, false);
    auto bound = SplitHostPort(l->addr_);
    if (bound) l->port_ = std::atoi(bound->second.c_str());
    return l;
  }
  ::freeaddrinfo(res);
  // "bind: address already in use"
  std::string reason = last.Text();
  return Errorf("listen tcp %s: %s", addr, reason);
}

Result<std::unique_ptr<TcpConn>> Dial(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Errorf("dial tcp %s: %v", addr, hp.error());
  auto [host, port] = *hp;
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(gai));
  Error last = Errorf("dial tcp %s: no address", addr);
  // Tries the addresses in the resolver's order and returns the first that connects. A failed
  // address moves on to the next, but the end of the context stops the whole dial.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp %s: %v", addr, Error::FromErrno(errno, "socket"));
      continue;
    }
    // The socket is non-blocking, so EINPROGRESS is the usual answer and the outcome is awaited
    // below.
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp %s: %v", addr, Error::FromErrno(errno, "connect"));
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (ctx.Done()) {
        ::close(fd);
        ::freeaddrinfo(res);
        return Errorf("dial tcp %s: %w", addr, ctx.Err());
      }
      // Short slices so cancellation is noticed without extra machinery.
      pollfd p{fd, POLLOUT, 0};
      int timeout = 100;
      if (auto left = ctx.Remaining()) {
        // With 30 ms left the slice is 31 ms; with 5 s left it stays 100.
        timeout = std::min<int>(timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1));
      }
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        // POLLOUT marks the end of the attempt, failed or not; SO_ERROR tells which.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = Errorf("dial tcp %s: %v", addr, Error::FromErrno(err, "connect"));
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    SetNoDelay(fd);
    return std::make_unique<TcpConn>(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace quorvalis
