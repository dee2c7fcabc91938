// The running bbs when it is full and when it is stopped: a caller past
// telnet.max_connections reads the busy line before the close, and SIGTERM
// tells every caller one line, ends their doors as a hang-up would, empties
// the node table and exits 0, after which the board starts clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using testing::Caller;

const std::string kShutdownLine = "The board is going down for maintenance. Please call again soon.";

class BbsLifecycle : public testing::BoardTest {
 protected:
  std::int64_t Sessions() { return Int("SELECT COUNT(*) FROM sessions"); }
  using BoardSetup = testing::BoardSetup;
  void SignUp(Caller& c, const std::string& handle) {
    ASSERT_TRUE(c.Expect("Enter your handle: "));
    ASSERT_TRUE(c.SignUp(handle));
    ASSERT_TRUE(c.Expect(handle + "> "));
  }
};

TEST_F(BbsLifecycle, CallerPastTheCapReadsTheBusyLine) {
  ASSERT_NO_FATAL_FAILURE(StartBoard({.telnet_keys = "  max_connections: 2\n"}));
  Caller first(Addr());
  ASSERT_TRUE(first.Expect("Enter your handle: "));
  Caller second(Addr());
  ASSERT_TRUE(second.Expect("Enter your handle: "));
  Caller third(Addr());
  ASSERT_TRUE(third.Expect("\r\nAll nodes are busy. Please try again in a few minutes.\r\n"));
  EXPECT_TRUE(third.ExpectHangup());
  EXPECT_EQ(third.seen().find("Hello from"), std::string::npos);
  EXPECT_EQ(Sessions(), 2);
  // A caller who leaves makes room.
  first.Hangup();
  ASSERT_TRUE(testing::WaitFor([&] { return Sessions() == 1; }));
  ASSERT_TRUE(testing::WaitFor([&] {
    Caller next(Addr());
    return next.Expect("Enter your handle: ", std::chrono::seconds(2));
  }));
}

TEST_F(BbsLifecycle, SigtermTellsEveryCallerEndsDoorsAndExitsClean) {
  ASSERT_TRUE(MkdirAll(tmp_.Join("game"), 0755).ok());
  const BoardSetup setup{
      .extra = Sprintf(
          "security:\n  approve_new_users: false\n"
          "doors:\n"
          "  - name: Sleepy Door\n    exe: /bin/sh\n    dir: %s\n"
          "    args: ['-c', 'echo $$ > door.pid; exec sleep 600']\n",
          tmp_.Join("game"))};
  ASSERT_NO_FATAL_FAILURE(StartBoard(setup));
  Caller alice(Addr());
  ASSERT_NO_FATAL_FAILURE(SignUp(alice, "alice"));
  alice.Send("D");
  ASSERT_TRUE(alice.Expect("Play which? "));
  alice.Send("1");
  int door = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    door = std::atoi(ReadFile(tmp_.Join("game/door.pid")).value_or("").c_str());
    return door > 0 && kill(door, 0) == 0;
  }));
  Caller bob(Addr());
  ASSERT_NO_FATAL_FAILURE(SignUp(bob, "bob"));
  ASSERT_EQ(Sessions(), 2);

  bbs_->Signal(SIGTERM);
  for (Caller* c : {&alice, &bob}) {
    EXPECT_TRUE(c->Expect("\r\n" + kShutdownLine + "\r\n"));
    EXPECT_TRUE(c->ExpectHangup());
  }
  EXPECT_EQ(bbs_->Wait(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(kill(door, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(Sessions(), 0);
  EXPECT_NE(testing::ReadAll(tmp_.Join("bbs.err")).find("bbs daemon stopped"), std::string::npos);
  if (kill(door, 0) == 0) kill(door, SIGKILL);  // a failed case leaves nothing

  // The next start is clean: nobody online, the accounts there.
  ASSERT_NO_FATAL_FAILURE(StartBoard(setup));
  EXPECT_EQ(Sessions(), 0);
  Caller again(Addr());
  ASSERT_NO_FATAL_FAILURE(Login(again, "bob"));
  EXPECT_TRUE(again.Expect("bob> "));
}

}  // namespace
}  // namespace quorvalis
