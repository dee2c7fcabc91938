#include "doors/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/children.h"

namespace quorvalis::doors {
namespace {

// Runs sh -c script with its standard output and descriptor 3 on a pipe;
// returns what it printed once it ended.
std::string RunScript(const std::string& script) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  LaunchOptions launch;
  launch.Path = "/bin/sh";
  launch.Argv = {"sh", "-c", script};
  launch.Stdout = out[1];
  launch.Fd3 = out[1];
  auto child = Child::Spawn(launch);
  ::close(out[1]);
  EXPECT_TRUE(child.ok()) << child.error().Text();
  std::string seen;
  char c;
  while (::read(out[0], &c, 1) == 1) seen += c;
  ::close(out[0]);
  if (child.ok()) {
    EXPECT_TRUE((*child)->Wait().ok());
  }
  return seen;
}

TEST(Process, ChildGetsOnlyTheDescriptorsItIsGiven) {
  // Open without close-on-exec, as one the board inherited from whoever
  // started it.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  EXPECT_EQ(
      RunScript("for fd in 0 1 2 3 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; true"),
      "0 1 2 3 ");
  ::close(leaked);
}

TEST(Process, WhatLeftTheGroupWithSetsidEndsBeforeTheEndIsReported) {
  // Only a subreaper gets such a process back (the board is one). The
  // child passes on who that is before it ends.
  ASSERT_TRUE(BecomeSubreaper().ok());
  const std::string printed = RunScript(
      "f=$(mktemp -u) && mkfifo $f && "
      "(setsid sh -c \"echo \\$\\$ >$f; exec sleep 600\" </dev/null >/dev/null 3>&- &) && "
      "read p <$f && rm $f && echo $p");
  const int escaped = std::atoi(printed.c_str());
  ASSERT_GT(escaped, 0) << printed;
  const bool gone = ::kill(escaped, 0) != 0;
  EXPECT_TRUE(gone);
  if (!gone) ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace quorvalis::doors
