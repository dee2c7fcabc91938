#include "base/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

extern char** environ;

namespace quorvalis {
namespace {

// Each round ends the orphans found by the one before and collects what
// they left; a tree deeper than this is finished by the next call.
constexpr int kMaxRounds = 100;

std::atomic<bool> subreaper{false};

// The children ForkChild started that CollectChild has not reaped yet. The
// lock is held across fork, so no one can see a child before it is counted.
std::mutex& OwnMu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& Own() {
  static std::set<pid_t> own;
  return own;
}

// One sweep at a time: an orphan a sweep found stays this process's child
// until that same sweep reaps it, so its id cannot be reused under a kill.
std::mutex& SweepMu() {
  static std::mutex mu;
  return mu;
}

// The processes whose parent is this process.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    const char* end = name + std::strlen(name);
    pid_t pid = 0;
    auto [at, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || at != end || pid <= 0) continue;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* name_end = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (name_end == nullptr || std::sscanf(name_end + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Async-signal-safe.
void MarkCloseOnExec(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < top) {
    top = static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd <= last && fd < top; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return Error::FromErrno(errno, "becoming a child subreaper");
  }
  subreaper = true;
  return {};
}

pid_t ForkChild() {
  const bool reaper = subreaper.load();
  OwnMu().lock();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's copy of the lock is never used again.
    if (reaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return 0;
  }
  const int fork_errno = errno;
  if (pid > 0) {
    try {
      Own().insert(pid);
    } catch (...) {
      OwnMu().unlock();
      throw;
    }
  }
  OwnMu().unlock();
  errno = fork_errno;
  return pid;
}

int CollectChild(pid_t pid) {
  // Waiting without reaping first keeps the lock free while the child runs.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(OwnMu());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  Own().erase(pid);
  return status;
}

int EndOrphans() {
  if (!subreaper.load()) return 0;
  std::lock_guard sweep(SweepMu());
  int ended = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<pid_t> orphans;
    {
      std::lock_guard lock(OwnMu());
      for (pid_t pid : ChildrenOfThisProcess()) {
        if (Own().count(pid) == 0) orphans.push_back(pid);
      }
    }
    if (orphans.empty()) break;
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
    // What each leaves behind comes here as it ends: the next round's.
    for (pid_t pid : orphans) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ended += static_cast<int>(orphans.size());
  }
  return ended;
}

void CloseOnExecAbove(std::span<const int> keep) {
  unsigned from = 3;
  for (;;) {
    // The lowest kept descriptor from here on.
    int next = -1;
    for (int fd : keep) {
      if (fd >= static_cast<int>(from) && (next < 0 || fd < next)) next = fd;
    }
    if (next < 0) {
      MarkCloseOnExec(from, ~0U);
      return;
    }
    if (static_cast<unsigned>(next) > from) MarkCloseOnExec(from, static_cast<unsigned>(next) - 1);
    from = static_cast<unsigned>(next) + 1;
  }
}

namespace {

// Closes the descriptors it holds when it goes.
class Fds {
 public:
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it == fds_.end()) return;
    ::close(fd);
    fds_.erase(it);
  }

 private:
  std::vector<int> fds_;
};

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> SpawnChild(const SpawnOptions& options, SpawnStage* failed_at) {
  *failed_at = SpawnStage::kParent;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp = CStrings(*options.env);
    env = envp.data();
  }
  // Each descriptor the child gets is first copied above every number it
  // is given as, so that no dup2 in the child clobbers another's source.
  int top = 2;
  for (const SpawnOptions::Fd& fd : options.fds) top = std::max(top, fd.child);
  Fds ours;
  auto lift = [&](int fd) { return ours.Add(::fcntl(fd, F_DUPFD_CLOEXEC, top + 1)); };
  std::vector<SpawnOptions::Fd> wiring;
  std::vector<int> keep;
  bool given[3] = {false, false, false};
  for (const SpawnOptions::Fd& fd : options.fds) {
    const int high = lift(fd.ours);
    if (high < 0) return Error::FromErrno(errno, "fcntl");
    wiring.push_back({fd.child, high});
    if (fd.child < 3) {
      given[fd.child] = true;
    } else {
      keep.push_back(fd.child);
    }
  }
  if (!given[0] || !given[1] || !given[2]) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Error::FromErrno(errno, "opening /dev/null");
    const int high = lift(null_fd);
    ::close(null_fd);
    if (high < 0) return Error::FromErrno(errno, "fcntl");
    for (int n = 0; n < 3; ++n) {
      if (!given[n]) wiring.push_back({n, high});
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  const int report_r = lift(report[0]), report_w = lift(report[1]);
  ::close(report[0]);
  ::close(report[1]);
  if (report_r < 0 || report_w < 0) return Error::FromErrno(errno, "pipe");
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const pid_t parent = ::getpid();

  // No handler of this process may run in the child: signals stay blocked
  // until the child has set them all back to their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ForkChild();
  if (pid == 0) {
    auto fail = [&](SpawnStage stage) {
      const int e[2] = {static_cast<int>(stage), errno};
      (void)!::write(report_w, e, sizeof e);
      ::_exit(127);
    };
    switch (options.group) {
      case SpawnOptions::Group::kNewGroup:
        if (::setpgid(0, 0) != 0) fail(SpawnStage::kSetUp);
        break;
      case SpawnOptions::Group::kNewSession:
      case SpawnOptions::Group::kNewSessionWithTerminal:
        if (::setsid() < 0) fail(SpawnStage::kSetUp);
        break;
    }
    if (options.parent_death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
      // The parent may have gone before the signal was asked for.
      if (::getppid() != parent) ::_exit(127);
    }
    for (const SpawnOptions::Fd& fd : wiring) {
      if (::dup2(fd.ours, fd.child) < 0) fail(SpawnStage::kSetUp);
    }
    // Nothing else of this process reaches the child.
    CloseOnExecAbove(keep);
    if (options.group == SpawnOptions::Group::kNewSessionWithTerminal &&
        ::ioctl(0, TIOCSCTTY, 0) != 0) {
      fail(SpawnStage::kSetUp);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(SpawnStage::kDir);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(options.path.c_str(), argv.data(), env);
    fail(SpawnStage::kExec);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error::FromErrno(fork_errno, "fork");
  // Only the child holds the writing end now: the read ends at its exec.
  ours.Close(report_w);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report_r, failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return pid;  // the exec closed the pipe
  (void)CollectChild(pid);
  *failed_at = static_cast<SpawnStage>(failure[0]);
  return Error::FromErrno(failure[1]);
}

}  // namespace quorvalis
