/*
 * Starts door programs, opens pseudo-terminals and follows each child to its end. Spawn turns
 * LaunchOptions into the options of SpawnChild and wraps the new process in a Child. Each Child
 * has a waiter thread that collects the exit and publishes it in status_, which the waiting
 * methods read under the same mutex. Signalling depends on reaped_, which is set earlier than
 * status_: the process id is given up before the end is announced.
 */
#include "doors/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/children.h"
#include "base/files.h"

extern char** environ;

namespace quorvalis::doors {

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return PathClean(path);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return Error::FromErrno(errno, "getcwd");
  return PathClean(PathJoin(cwd, path));
}

Result<std::unique_ptr<Child>> Child::Spawn(const LaunchOptions& launch) {
  std::string path = launch.Path;
  // A name without a slash is searched for on PATH; a path with one is used as given.
  if (path.find('/') == std::string::npos) {
    std::string found = LookPath(path);
    if (found.empty()) return Error::FromErrno(ENOENT, "exec: " + path);
    path = found;
  }
  SpawnOptions options;
  options.path = path;
  options.argv = launch.Argv;
  // A caller's Argv is passed on unchanged, so argv[0] may differ from the path that is run.
  if (options.argv.empty()) options.argv.push_back(path);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& extra : launch.ExtraEnv) env.push_back(extra);
  options.env = std::move(env);
  options.dir = launch.Dir;
  // The position is the descriptor number in the child: Stdout = 7 becomes the pair {1, 7}.
  // Negative entries are left out and not passed on.
  const int given[] = {launch.Stdin, launch.Stdout, launch.Stderr, launch.Fd3};
  for (int n = 0; n < 4; n++) {
    if (given[n] >= 0) options.fds.push_back({n, given[n]});
  }
  switch (launch.Group) {
    case LaunchOptions::Group::kNewGroup:
      options.group = SpawnOptions::Group::kNewGroup;
      break;
    case LaunchOptions::Group::kNewSession:
      options.group = SpawnOptions::Group::kNewSession;
      break;
    case LaunchOptions::Group::kNewSessionWithTerminal:
      options.group = SpawnOptions::Group::kNewSessionWithTerminal;
      break;
  }
  options.parent_death_signal = launch.ParentDeathSignal;
  SpawnStage failed_at;
  Result<pid_t> pid = SpawnChild(options, &failed_at);
  if (!pid.ok()) {
    // An error from the parent's side is returned as it is; one from a later stage is reported as
    // a failed exec of this path, keeping its errno.
    if (failed_at == SpawnStage::kParent) return pid.error();
    return Error::FromErrno(pid.error().Errno(), "exec: " + path);
  }
  return std::unique_ptr<Child>(new Child(*pid));
}

std::string ExitStatus::String() const {
  // The signal is looked at first because Code is -1 in that case. strsignal's "Killed" becomes
  // "signal: killed".
  if (Signal != 0) {
    std::string name = strsignal(Signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(Code);
}

Result<PTY> openPTY() {
  PTY p;
  // O_NOCTTY keeps the terminal from becoming the board's own controlling terminal.
  p.Master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.Master < 0)
    return Error::WithCause("opening /dev/ptmx: " + std::string(strerror(errno)),
                            Error::FromErrno(errno));
  auto fail = [&](const char* what) {
    // Taken before the close calls, which may overwrite errno.
    Error cause = Error::FromErrno(errno);
    close(p.Master);
    if (p.Slave >= 0) close(p.Slave);
    return Error::WithCause(std::string(what) + ": " + cause.Text(), cause);
  };
  int unlock = 0;
  // A new pseudo-terminal starts locked, and its slave cannot be opened until the lock is cleared.
  if (ioctl(p.Master, TIOCSPTLCK, &unlock) != 0) return fail("unlocking pty");
  unsigned int number = 0;
  if (ioctl(p.Master, TIOCGPTN, &number) != 0) return fail("getting pty number");
  p.Slave = open(("/dev/pts/" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.Slave < 0) return fail("opening pty slave");
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (ioctl(p.Slave, TIOCSWINSZ, &ws) != 0) return fail("sizing pty");
  return p;
}

Child::Child(pid_t pid) : pid_(pid) {
  waiter_ = std::jthread([this] {
    // Wait without reaping first, so SignalGroup (under mu_) never signals
    // an id that has already been handed to another process.
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status;
    {
      // Reaping and setting reaped_ form one step under the lock; SignalGroup thus sees either an
      // id that is still reserved or the flag.
      std::lock_guard lock(mu_);
      status = CollectChild(pid_);
      reaped_ = true;
    }
    // What left the child's group (a grandchild that called setsid) goes
    // before anyone learns that the child ended.
    EndOrphans();
    ExitStatus st;
    // Exit 3 gives Code 3 and Signal 0; death by SIGKILL gives Code -1 and Signal 9. A status of
    // -1 gives Code -1 with no signal.
    st.Code = (status == -1 || !WIFEXITED(status)) ? -1 : WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) st.Signal = WTERMSIG(status);
    std::lock_guard lock(mu_);
    status_ = st;
    cv_.notify_all();
  });
}

Child::~Child() {
  {
    // The lock is let go before the join, because the waiter needs it to reap the child and store
    // the status.
    std::lock_guard lock(mu_);
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
  }
  waiter_.join();
}

void Child::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  // Once reaped, the id may belong to someone else.
  if (reaped_) return;
  // The negative id addresses the process group, whose id is the child's own since the child is
  // started as leader of a new group or session.
  kill(-pid_, sig);
}

// The status stays set once stored, so later calls and other waiting threads get it at once.
std::optional<ExitStatus> Child::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return status_.has_value(); })) return std::nullopt;
  return status_;
}

ExitStatus Child::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return status_.has_value(); });
  return *status_;
}

// Turns true when the status is published, which is after the orphans were ended, not at the
// moment of reaping.
bool Child::Exited() {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

}  // namespace quorvalis::doors
