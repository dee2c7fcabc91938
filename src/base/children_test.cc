#include "base/children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/testing.h"

namespace quorvalis {
namespace {

// Starts sh -c script with its standard output into a pipe; returns the pid
// and the first line it prints (a process id).
pid_t StartScript(const std::string& script, pid_t* printed) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ForkChild();
  if (pid == 0) {
    ::dup2(out[1], 1);
    CloseOnExecAbove({});
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  *printed = std::atoi(line.c_str());
  return pid;
}

// The parent of a live process, or 0 once it has ended (a zombie counts as ended).
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  char state = 0;
  int ppid = 0;
  if (close == std::string::npos ||
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') {
    return 0;
  }
  return ppid;
}

// A process that leaves its group and session and says who it is.
const std::string kEscape = "setsid sh -c 'echo $$; exec sleep 600 >/dev/null'";

TEST(Children, WhatAnEndedChildLeftIsEndedAndNothingARunningChildUses) {
  ASSERT_TRUE(BecomeSubreaper().ok());
  // Still running: its grandchild left the group with setsid and its parent
  // ended, so it belongs to the running child now.
  pid_t kept = 0;
  const pid_t running = StartScript("(" + kEscape + " &); exec sleep 600", &kept);
  // Ended: its grandchild comes here.
  pid_t left = 0;
  const pid_t ended = StartScript(kEscape + " & exit 7", &left);
  ASSERT_GT(kept, 0);
  ASSERT_GT(left, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ParentOf(kept) == running; }));

  const int status = CollectChild(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(ParentOf(left), ::getpid());
  EXPECT_EQ(EndOrphans(), 1);
  EXPECT_EQ(ParentOf(left), 0);
  EXPECT_EQ(::kill(left, 0), -1);  // reaped too
  // The running child and what it holds are untouched, and its status is
  // still its owner's to collect.
  EXPECT_EQ(ParentOf(running), ::getpid());
  EXPECT_EQ(ParentOf(kept), running);

  ASSERT_EQ(::kill(running, SIGKILL), 0);
  const int killed = CollectChild(running);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  EXPECT_EQ(EndOrphans(), 1);
  EXPECT_EQ(ParentOf(kept), 0);
  for (pid_t pid : {kept, left}) {
    if (ParentOf(pid) != 0) ::kill(pid, SIGKILL);  // a failed case leaves nothing
  }
}

TEST(Children, OnlyKeptDescriptorsReachTheProgram) {
  // Open without close-on-exec, as one inherited from whoever started us.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ForkChild();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 150);  // a number the pipe cannot have had already
    const int keep[] = {150};
    CloseOnExecAbove(keep);
    ::execl("/bin/sh", "sh", "-c",
            "for fd in 150 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; echo",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char c;
  while (::read(out[0], &c, 1) == 1) seen += c;
  ::close(out[0]);
  ::close(leaked);
  EXPECT_EQ(seen, "150 \n");
  EXPECT_EQ(CollectChild(pid), 0);
}

}  // namespace
}  // namespace quorvalis

namespace quorvalis {
namespace {

TEST(Children, SpawnWiresDescriptorsAndTellsWhereItFailed) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o;
  o.path = "/bin/sh";
  // fd 5 is a copy of our pipe: the script writes to it; 0 is the null device.
  o.argv = {"sh", "-c", "read x; echo \"[$x]\" >&5; pwd >&5"};
  o.dir = "/";
  o.fds = {{5, out[1]}};
  SpawnStage stage;
  Result<pid_t> pid = SpawnChild(o, &stage);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  ::close(out[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(got, "[]\n/\n");
  int status = CollectChild(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  struct Case {
    const char* path;
    const char* dir;
    SpawnStage want;
    int errnum;
  } cases[] = {
      {"/nonexistent/program", "", SpawnStage::kExec, ENOENT},
      {"/bin/sh", "/nonexistent/dir", SpawnStage::kDir, ENOENT},
  };
  for (const Case& c : cases) {
    SpawnOptions bad;
    bad.path = c.path;
    bad.argv = {c.path};
    bad.dir = c.dir;
    Result<pid_t> r = SpawnChild(bad, &stage);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(stage, c.want) << c.path;
    EXPECT_EQ(r.error().Errno(), c.errnum) << c.path;
  }
}

}  // namespace
}  // namespace quorvalis
