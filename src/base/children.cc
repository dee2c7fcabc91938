#include "base/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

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

}  // namespace quorvalis
