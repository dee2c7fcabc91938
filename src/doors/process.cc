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

namespace {

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Moves fd above the range the child wires up, so dup2 never clobbers it.
int Lift(int fd) {
  if (fd < 0) return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Spawn(const LaunchOptions& launch) {
  std::string path = launch.Path;
  if (path.find('/') == std::string::npos) {
    std::string found = LookPath(path);
    if (found.empty()) return Error::FromErrno(ENOENT, "exec: " + path);
    path = found;
  }
  std::vector<std::string> argv = launch.Argv;
  if (argv.empty()) argv.push_back(path);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& extra : launch.ExtraEnv) env.push_back(extra);
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Error::FromErrno(errno, "opening /dev/null");
  int in = Lift(launch.Stdin >= 0 ? launch.Stdin : null_fd);
  int out = Lift(launch.Stdout >= 0 ? launch.Stdout : null_fd);
  int err = Lift(launch.Stderr >= 0 ? launch.Stderr : null_fd);
  int fd3 = Lift(launch.Fd3);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {null_fd, in, out, err, fd3}) {
      if (fd >= 0) close(fd);
    }
    return Error::FromErrno(e, "pipe");
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ForkChild();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    auto fail = [&](int e) {
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    };
    switch (launch.Group) {
      case LaunchOptions::Group::kNewGroup:
        if (setpgid(0, 0) != 0) fail(errno);
        break;
      case LaunchOptions::Group::kNewSession:
      case LaunchOptions::Group::kNewSessionWithTerminal:
        if (setsid() < 0) fail(errno);
        break;
    }
    if (launch.ParentDeathSignal != 0) prctl(PR_SET_PDEATHSIG, launch.ParentDeathSignal);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(errno);
    if (fd3 >= 0 && dup2(fd3, 3) < 0) fail(errno);
    // Nothing else of this process reaches the child.
    const int keep[] = {fd3 >= 0 ? 3 : -1};
    CloseOnExecAbove(keep);
    if (launch.Group == LaunchOptions::Group::kNewSessionWithTerminal &&
        ioctl(0, TIOCSCTTY, 0) != 0) {
      fail(errno);
    }
    if (!launch.Dir.empty() && chdir(launch.Dir.c_str()) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), c_argv.data(), c_env.data());
    fail(errno);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  for (int fd : {null_fd, in, out, err, fd3}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    close(report[0]);
    return Error::FromErrno(fork_errno, "fork");
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof child_errno) {
    (void)CollectChild(pid);
    return Error::FromErrno(child_errno, "exec: " + path);
  }
  return std::unique_ptr<Child>(new Child(pid));
}

std::string ExitStatus::String() const {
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
  p.Master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.Master < 0)
    return Error::WithCause("opening /dev/ptmx: " + std::string(strerror(errno)),
                            Error::FromErrno(errno));
  auto fail = [&](const char* what) {
    Error cause = Error::FromErrno(errno);
    close(p.Master);
    if (p.Slave >= 0) close(p.Slave);
    return Error::WithCause(std::string(what) + ": " + cause.Text(), cause);
  };
  int unlock = 0;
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
      std::lock_guard lock(mu_);
      status = CollectChild(pid_);
      reaped_ = true;
    }
    // What left the child's group (a grandchild that called setsid) goes
    // before anyone learns that the child ended.
    EndOrphans();
    ExitStatus st;
    st.Code = (status == -1 || !WIFEXITED(status)) ? -1 : WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) st.Signal = WTERMSIG(status);
    std::lock_guard lock(mu_);
    status_ = st;
    cv_.notify_all();
  });
}

Child::~Child() {
  {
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
  kill(-pid_, sig);
}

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

bool Child::Exited() {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

}  // namespace quorvalis::doors
