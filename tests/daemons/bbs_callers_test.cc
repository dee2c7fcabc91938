// Callers over Telnet against the running bbs: registration and the first
// sysop, approval, node numbers, the per-address limit, lockouts, hang-ups.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "db/db.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using testing::Caller;

class BbsCallers : public testing::BoardTest {
 protected:
  // Without own_screens the shipped screens; with it only the welcome
  // screen, so the logoff screen falls back to text.
  void Start(const std::string& extra = "", bool own_screens = false) {
    testing::BoardSetup setup{.extra = extra};
    if (!own_screens) setup.welcome.reset();
    StartBoard(setup);
  }
};

TEST_F(BbsCallers, FirstSysopPendingSecondUserAndLogoffScreens) {
  ASSERT_NO_FATAL_FAILURE(Start("", /*own_screens=*/true));
  {
    Caller c(Addr());
    ASSERT_TRUE(c.Expect("Hello from Test Board"));
    Register(c, "alice", "secret1");
    ASSERT_TRUE(c.Expect("You are the first user and have been granted sysop access (SL 255)."));
    ASSERT_TRUE(c.Expect("alice> "));
    c.Send("g");
    ASSERT_TRUE(c.Expect("Goodbye, alice!"));
    EXPECT_TRUE(c.ExpectHangup());
  }
  {
    Caller c(Addr());
    Register(c, "bob", "secret2");
    ASSERT_TRUE(c.Expect("Your account is waiting for the sysop's approval."));
    ASSERT_TRUE(c.Expect("bob> "));
    EXPECT_EQ(c.seen().find("Sysop menu"), std::string::npos);
    c.Send("G");
    ASSERT_TRUE(c.ExpectHangup());
  }
  EXPECT_EQ(Int("SELECT security_level FROM users WHERE username = 'alice'"), 255);
  EXPECT_EQ(Int("SELECT security_level * 10 + validated FROM users WHERE username = 'bob'"), 50);
  EXPECT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 0; }));
}

TEST_F(BbsCallers, NodesLimitAndHangups) {
  ASSERT_NO_FATAL_FAILURE(Start("security:\n  approve_new_users: false\n"));
  {
    Caller first(Addr());
    Register(first, "carol", "secret3");
    ASSERT_TRUE(first.Expect("carol> "));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 0; }));
  Caller a(Addr());
  ASSERT_TRUE(a.Expect("node 1"));
  Caller b(Addr());
  ASSERT_TRUE(b.Expect("node 2"));
  Caller c3(Addr());
  ASSERT_TRUE(c3.Expect("node 3"));
  // A fourth connection from the same address gets no node.
  Caller refused(Addr());
  ASSERT_TRUE(refused.Expect("Too many connections from your address."));
  EXPECT_TRUE(refused.ExpectHangup());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 3);
  // A caller who drops mid-dialogue leaves no node row; the freed number is reused.
  a.Send("dave");
  ASSERT_TRUE(a.Expect("Create a new account? (Y/n) "));
  a.Hangup();
  ASSERT_TRUE(
      testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions WHERE node = 1") == 0; }));
  Caller again(Addr());
  ASSERT_TRUE(again.Expect("node 1"));
  // The logged-in caller shows up in who's online, with the shipped logoff screen.
  again.Send("carol");
  ASSERT_TRUE(again.Expect("Password: "));
  again.Send("secret3");
  ASSERT_TRUE(again.Expect("carol> "));
  again.Send("w");
  ASSERT_TRUE(again.Expect("1     carol"));
  again.Send("");
  again.Send("g");
  ASSERT_TRUE(again.Expect("Thanks for calling Test Board, "));
  EXPECT_TRUE(again.ExpectHangup());
}

TEST_F(BbsCallers, WrongPasswordsAndLockout) {
  ASSERT_NO_FATAL_FAILURE(Start("security:\n  max_failures: 2\n"));
  {
    Caller c(Addr());
    Register(c, "erin", "secret4");
  }
  Caller c(Addr());
  ASSERT_TRUE(c.Expect("Enter your handle: "));
  c.Send("ERIN");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(c.Expect("Password: "));
    c.Send("wrong");
    ASSERT_TRUE(c.Expect("Invalid password."));
  }
  EXPECT_TRUE(c.ExpectHangup());
  Caller locked(Addr());
  EXPECT_TRUE(locked.ExpectHangup());
  EXPECT_EQ(locked.seen().find("Enter your handle"), std::string::npos);
  EXPECT_TRUE(testing::WaitFor([&] {
    return Int("SELECT COUNT(*) FROM logs WHERE message = '[telnet] refused 127.0.0.1: locked "
               "out'") == 1;
  }));
}

// The board killed while callers are online leaves their node rows behind;
// the next start clears them and callers log in again. (SIGTERM is a
// graceful stop that clears them itself: bbs_lifecycle_test.cc.)
TEST_F(BbsCallers, EndedBySignalWithCallersOnlineThenRestarted) {
  ASSERT_NO_FATAL_FAILURE(Start("security:\n  approve_new_users: false\n"));
  {
    Caller c(Addr());
    Register(c, "frank", "secret5");
  }
  for (int sig : {SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Caller online(Addr());
    ASSERT_NO_FATAL_FAILURE(Login(online, "frank", "secret5"));
    ASSERT_TRUE(online.Expect("frank> "));
    Caller arriving(Addr());
    ASSERT_TRUE(arriving.Expect("Enter your handle: "));
    ASSERT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 2; }));

    bbs_->Signal(sig);
    EXPECT_EQ(bbs_->Wait(), 128 + sig);
    EXPECT_TRUE(online.ExpectHangup());
    EXPECT_TRUE(arriving.ExpectHangup());
    ASSERT_EQ(Int("SELECT COUNT(*) FROM sessions"), 2);

    ASSERT_NO_FATAL_FAILURE(Start("security:\n  approve_new_users: false\n"));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 0);
    Caller back(Addr());
    ASSERT_TRUE(back.Expect("node 1"));
    back.Send("frank");
    ASSERT_TRUE(back.Expect("Password: "));
    back.Send("secret5");
    ASSERT_TRUE(back.Expect("frank> "));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE node = 1 AND username = 'frank'"), 1);
  }
}

}  // namespace
}  // namespace quorvalis
