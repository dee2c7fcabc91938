#include "bridge/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/children.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"

namespace quorvalis::bridge {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// State shared by Run and its two copier threads.
struct Shared {
  Conn& conn;
  int sock;     // our end of the pair
  int wake_fd;  // eventfd: a copier saw the caller go
  OutputFilter* filter;
  std::atomic<bool> stop{false};
  std::atomic<bool> hung_up{false};

  void CallerGone() {
    hung_up.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

// Child -> caller: runs until the child's side of the socket is shut, which
// Run does once the child and its group are gone.
void CopyOut(Shared& s) {
  std::string buf(32 * 1024, '\0');
  bool writing = true;
  for (;;) {
    const ssize_t n = ::read(s.sock, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writing) continue;  // the caller is gone: drain so the child is not stuck
    std::string filtered;
    std::string_view out(buf.data(), static_cast<size_t>(n));
    if (s.filter != nullptr) {
      filtered = s.filter->Filter(out);
      out = filtered;
    }
    if (!out.empty() && !s.conn.Write(out).ok()) {
      writing = false;
      s.CallerGone();
    }
  }
  if (writing && s.filter != nullptr) {
    const std::string rest = s.filter->Flush();
    if (!rest.empty() && !s.conn.Write(rest).ok()) s.CallerGone();
  }
}

// Caller -> child: returns the bytes it read but did not hand to the socket.
std::string CopyIn(Shared& s) {
  auto* deadliner = dynamic_cast<ReadDeadliner*>(&s.conn);
  std::string buf(4096, '\0');
  while (!s.stop.load()) {
    if (deadliner != nullptr) deadliner->SetReadDeadline(Clock::now() + readerPollEvery);
    Result<size_t> n = s.conn.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrTimeout)) continue;
      s.CallerGone();
      return {};
    }
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      if (s.stop.load()) return std::string(data);
      const ssize_t w = ::send(s.sock, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // The child is not reading: wait for room, but keep noticing the end.
        pollfd p{s.sock, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(readerPollEvery.count()));
      } else {
        return std::string(data);
      }
    }
  }
  return {};
}

// Whether the child has ended, without reaping it (its process group id
// stays reserved until the zombie is collected).
bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Reads what the child wrote to its standard error; false at end of stream.
bool ReadStderr(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const size_t room = maxStderrBytes - std::min(maxStderrBytes, into.size());
  into.append(buf, std::min(room, static_cast<size_t>(n)));
  return true;
}

}  // namespace

bool Outcome::Exited() const { return WIFEXITED(Status); }

int Outcome::ExitCode() const { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }

Result<Outcome> Run(Conn& conn, const Options& options) {
  if (options.Argv.empty()) return Error::New("bridge: no program given");
  const std::string program = LookPath(options.Argv[0]);
  if (program.empty()) {
    return Errorf("exec: %q: executable file not found in $PATH", options.Argv[0]);
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::New(Error::FromErrno(errno, "socketpair").Text(), ErrConnect);
  }
  Fd ours(pair[0]);
  // Kept open on our side too: after the child ends, what it never read is
  // still queued here and comes back as leftover.
  Fd theirs(pair[1]);

  int p[2];
  Fd err_r, err_w;
  if (options.Stderr == StderrMode::kCapture) {
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
    err_r.Reset(p[0]);
    err_w.Reset(p[1]);
  }
  // Queued before the child starts, so it reads them before anything else;
  // the socket's buffer takes far more than a caller types ahead.
  std::string_view typed = options.Input;
  while (!typed.empty()) {
    const ssize_t w = ::send(ours.get(), typed.data(), typed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    typed.remove_prefix(static_cast<size_t>(w));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Error::FromErrno(errno, "eventfd");

  SpawnOptions spawn;
  spawn.path = program;
  spawn.argv = options.Argv;
  spawn.env = options.Env;
  spawn.dir = options.Dir;
  if (options.Stdio == StdioMode::kConn) spawn.fds = {{0, theirs.get()}, {1, theirs.get()}};
  if (err_w.get() >= 0) spawn.fds.push_back({2, err_w.get()});
  if (options.ConnFd >= 0) spawn.fds.push_back({options.ConnFd, theirs.get()});
  spawn.group = SpawnOptions::Group::kNewSession;  // its own session and group, killed as one
  spawn.parent_death_signal = SIGKILL;
  SpawnStage failed_at;
  const Result<pid_t> spawned = SpawnChild(spawn, &failed_at);
  err_w.Reset();
  if (!spawned.ok()) {
    const Error& cause = spawned.error();
    switch (failed_at) {
      case SpawnStage::kParent:
        return cause;
      case SpawnStage::kDir:
        return Errorf("chdir %s: %w", options.Dir, cause);
      case SpawnStage::kSetUp:
        return Errorf("setting up descriptors: %w", cause);
      case SpawnStage::kExec:
        break;
    }
    return Errorf("exec %s: %w", program, cause);
  }
  const pid_t pid = *spawned;

  auto* rawer = options.Raw ? dynamic_cast<RawModer*>(&conn) : nullptr;
  if (rawer != nullptr) rawer->SetRawMode(true);

  Shared shared{conn, ours.get(), wake.get(), options.Filter};
  Outcome out;
  std::thread out_copier([&] { CopyOut(shared); });
  std::string in_rest;
  std::thread in_copier([&] { in_rest = CopyIn(shared); });

  // pidfd wakes us the moment the child ends; without it, check every 50 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<Clock::time_point> term_sent;
  bool killed = false;
  while (!ChildEnded(pid)) {
    std::vector<pollfd> fds = {{wake.get(), POLLIN, 0}};
    if (pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    if (err_r.get() >= 0) fds.push_back({err_r.get(), POLLIN, 0});
    int timeout = pidfd.get() >= 0 ? -1 : 50;
    if (term_sent && !killed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*term_sent + killGrace - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      if (pidfd.get() < 0) timeout = std::min(timeout, 50);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (const pollfd& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == err_r.get() && !ReadStderr(err_r.get(), out.Stderr)) err_r.Reset();
      if (f.fd == wake.get()) {
        uint64_t count;
        (void)!::read(wake.get(), &count, sizeof count);
      }
    }
    if (shared.hung_up.load() && !term_sent) {
      ::kill(-pid, SIGTERM);
      term_sent = Clock::now();
    }
    if (term_sent && !killed && Clock::now() >= *term_sent + killGrace) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  }
  // Whatever the child left running goes with it; the unreaped child still
  // holds the group id, so this cannot hit a stranger's group. What left
  // the group (a grandchild that called setsid) has come back to this
  // process once the child ended, and is ended too.
  ::kill(-pid, SIGKILL);
  out.Status = CollectChild(pid);
  EndOrphans();

  // The group is gone: the output ends with what the child wrote. Shutting
  // the child's side makes our end read EOF once that is delivered.
  ::shutdown(theirs.get(), SHUT_WR);
  out_copier.join();
  shared.stop.store(true);
  in_copier.join();

  // Input the child never read is still queued at its end; it was sent
  // before whatever the reader still holds.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(theirs.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.Leftover.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  out.Leftover += typed;  // what did not fit, typed before the reader's
  out.Leftover += in_rest;

  if (err_r.get() >= 0) {
    // The group is dead, so the pipe's writers are all closed.
    ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
    while (ReadStderr(err_r.get(), out.Stderr)) {
      pollfd f{err_r.get(), POLLIN, 0};
      if (::poll(&f, 1, 100) <= 0) break;
    }
  }

  if (auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn))
    deadliner->SetReadDeadline(std::nullopt);
  if (rawer != nullptr) rawer->SetRawMode(false);
  out.HungUp = shared.hung_up.load();
  return out;
}

}  // namespace quorvalis::bridge
