/*
 * Plays whole visits through the server on fake connections, then checks what the caller saw, what
 * was logged and what the stores hold. The options leave out the message, file and netmail stores,
 * so a visit goes from login straight to the menus, with no last-callers list or login summary.
 * Typed lines are consumed in order, so an input list has to follow the exact sequence of prompts,
 * and a new prompt shifts everything after it. The security settings stay in the fixture behind a
 * getter, which lets a test change them even after its server is built.
 */
#include "bbs/server.h"

#include <gtest/gtest.h>

#include "bbs/scripted_caller.h"
#include "testing/fake_conn.h"
#include "testing/testing.h"

namespace quorvalis::bbs {
namespace {

// The server keeps raw pointers to the fixture's stores and a getter that captures the fixture, so
// the tests create it as a local that is gone before the fixture is.
class BoardVisit : public BoardFixture {
 protected:
  Options Opts() {
    Options o;
    o.Nodes = nodes_.get();
    o.Users = users_.get();
    o.Logger = log_.get();
    o.BBSName = "Test Board";
    o.SysopName = "sysop";
    o.WelcomeScreen = "Welcome to {BBSNAME}, node {NODE}\r\n";
    o.ScreensDir = tmp_.Join("screens");
    menu::Menu main{"main", "Main {USERNAME}", {}, ""};
    // The last number is the level an item needs: 255 hides "Set level" from a level 5 caller. The
    // chat, run:x and goto:missing actions are there to reach the menu's replies to actions it
    // cannot carry out.
    main.Items = {{"W", "Who", "builtin:who", 0},
                  {"S", "Set level", "builtin:setsl", 255},
                  {"C", "Chat", "builtin:chat", 0},
                  {"R", "Run", "run:x", 0},
                  {"X", "Sub", "goto:sub", 0},
                  {"Z", "Nowhere", "goto:missing", 0},
                  {"G", "Goodbye", "logoff", 0}};
    menu::Menu sub{"sub", "Sub", {{"Q", "Back", "goto:main", 0}}, ""};
    o.Menus = {{"main", main}, {"sub", sub}};
    o.Security = [this] { return security_; };
    return o;
  }

  // Runs a whole visit with the given typed lines; returns what the caller saw.
  std::string Run(Server& s, const std::vector<std::string>& lines,
                  const std::string& remote = "127.0.0.1:40000") {
    std::deque<std::string> input;
    // Every entry gets its own line ending, so an empty string is a bare Enter.
    for (const auto& l : lines) input.push_back(l + "\r\n");
    testing::FakeConn conn(std::move(input));
    conn.remote = remote;
    s.Handle(conn);
    return conn.Written();
  }

  config::SecurityConfig security_;
};

TEST_F(BoardVisit, FirstUserBecomesSysopThenPendingSecondUser) {
  Server s(Opts());
  // The empty line accepts the offer to register the new handle; the password is then typed twice,
  // followed by the real name and the goodbye item.
  std::string out = Run(s, {"alice", "", "secret1", "secret1", "Alice Smith", "G"});
  EXPECT_NE(out.find("Welcome to Test Board, node 1"), std::string::npos);
  EXPECT_NE(out.find("alice is a new handle."), std::string::npos);
  EXPECT_NE(out.find("Account created. Welcome, alice!"), std::string::npos);
  EXPECT_NE(out.find("You are the first user and have been granted sysop access (SL 255)."), std::string::npos);
  // Approval is on by default, as bob's visit below shows, yet the first account skips it.
  EXPECT_EQ(out.find("waiting for the sysop's approval"), std::string::npos);
  // The sysop sees the level-255 item; no logoff.ans, so the fallback goodbye.
  EXPECT_NE(out.find("[" + Yellow() + "S" + Green() + "] Set level"), std::string::npos);
  EXPECT_NE(out.find("\r\nGoodbye, alice!\r\n"), std::string::npos);
  EXPECT_TRUE(Logged("info", "new account registered: alice (SL 255)"));
  EXPECT_TRUE(Logged("info", "[telnet] node 1: alice logged in"));
  EXPECT_TRUE(Logged("info", "[telnet] node 1 disconnected"));
  // The node is given back before Handle returns, so no waiting is needed here.
  EXPECT_TRUE(nodes_->List()->empty());

  // "short" fails on length, bobpass1 and bobpass2 do not match, and the next pair does. The empty
  // real name and "sysop" are both turned down before "Bob Jones" is taken, and S then reaches the
  // menu as a key that bob's level does not have.
  out = Run(s, {"bob", "y", "short", "bobpass1", "bobpass2", "bobpass1", "bobpass1", "", "sysop", "Bob Jones", "S", "G"});
  EXPECT_NE(out.find("Password too short."), std::string::npos);
  EXPECT_NE(out.find("Passwords did not match."), std::string::npos);
  EXPECT_NE(out.find("Real name is required."), std::string::npos);
  EXPECT_NE(out.find("That name is reserved."), std::string::npos);
  EXPECT_NE(out.find("Your account is waiting for the sysop's approval. Until then you can read\r\neverything"), std::string::npos);
  // Level 5 neither sees nor can choose the sysop item.
  EXPECT_EQ(out.find("Set level"), std::string::npos);
  EXPECT_NE(out.find("\r\nUnknown command.\r\n"), std::string::npos);
  auto bob = users_->ByUsername("bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(bob->SecurityLevel, 5);
  EXPECT_FALSE(bob->Validated);
  EXPECT_EQ(bob->RealName, "Bob Jones");
  EXPECT_TRUE(Logged("info", "new account registered: bob (SL 5), waiting for approval"));

  // mayPost shows the waiting text and a pause, and answers no.
  testing::FakeConn conn({"\r\n"});
  Terminal t(conn, 1);
  const Board board = BoardOf(Opts());
  // The connection's single Enter answers the pause after the waiting text.
  EXPECT_FALSE(Visit(t, *bob, board).mayPost());
  EXPECT_NE(conn.Written().find("Press Enter to continue..."), std::string::npos);
  user::User alice = *users_->ByUsername("alice");
  // By now the typed input is used up, so alice has to be allowed without any pause.
  EXPECT_TRUE(Visit(t, alice, board).mayPost());
}

TEST_F(BoardVisit, ApprovalOffGivesNewUserLevelAndDeclineReturnsToHandle) {
  security_.approve_new_users = false;
  auto o = Opts();
  o.NewUserSL = 20;
  Server s(std::move(o));
  // With an account already stored, dave is not the first user, so his level comes from NewUserSL
  // and not from the sysop grant.
  ASSERT_TRUE(users_->RegisterNew("first", "password", 255, user::Approval::kValidated).ok());
  std::string out = Run(s, {"carol", "n", "dave", "Y", "davepass", "davepass", "Dave D", "G"});
  EXPECT_NE(out.find("carol is a new handle."), std::string::npos);
  // Answering "n" must leave nothing of carol in the store; the visit then asks for a handle again
  // and takes "dave".
  EXPECT_EQ(users_->Exists("carol").value(), false);
  auto dave = users_->ByUsername("dave");
  ASSERT_TRUE(dave.ok());
  EXPECT_EQ(dave->SecurityLevel, 20);
  EXPECT_TRUE(dave->Validated);
}

TEST_F(BoardVisit, ReservedAndBlockedHandles) {
  // The stray spaces and capitals are deliberate: " badguy " typed below must still match this
  // entry.
  security_.blocked_handles = {"  BadGuy "};
  Server s(Opts());
  ASSERT_TRUE(users_->RegisterNew("first", "password", 255, user::Approval::kValidated).ok());
  // An existing account later added to the list can still log in.
  ASSERT_TRUE(users_->RegisterNew("olduser", "password", 10, user::Approval::kValidated).ok());
  // The server already exists at this point; the getter makes the addition count for the next
  // visit.
  security_.blocked_handles.push_back("OldUser");
  std::string out = Run(s, {"sysop", " badguy ", "olduser", "password", "G"});
  size_t first = out.find("That handle is reserved.");
  ASSERT_NE(first, std::string::npos);
  // The second search starts past the first hit, so it takes two refusals to pass: one for "sysop"
  // and one for " badguy ".
  EXPECT_NE(out.find("That handle is reserved.", first + 1), std::string::npos);
  EXPECT_TRUE(Logged("info", "[telnet] node 1: olduser logged in"));
}

TEST_F(BoardVisit, ThreeWrongPasswordsEndTheVisit) {
  Server s(Opts());
  ASSERT_TRUE(users_->RegisterNew("alice", "password", 255, user::Approval::kValidated).ok());
  // The trailing G would choose goodbye if the visit wrongly got as far as the menu.
  std::string out = Run(s, {"alice", "x1", "x2", "x3", "G"});
  size_t count = 0;
  for (size_t p = out.find("Invalid password."); p != std::string::npos; p = out.find("Invalid password.", p + 1)) count++;
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(Logged("warn", "too many failed login attempts for alice"));
  // The main menu's title is "Main {USERNAME}", so "Main alice" would appear only after a login.
  EXPECT_EQ(out.find("Main alice"), std::string::npos);
  EXPECT_TRUE(nodes_->List()->empty());
}

TEST_F(BoardVisit, GuardLockoutStopsTryingAtOnce) {
  security_.max_failures = 2;
  auto guard = guard::New(*db_, [this] { return security_.GuardSettings(); }, *log_);
  auto o = Opts();
  // The server gets a plain pointer; guard is declared before s and so outlives it.
  o.Guard = guard.get();
  Server s(std::move(o));
  ASSERT_TRUE(users_->RegisterNew("alice", "password", 255, user::Approval::kValidated).ok());
  std::string out = Run(s, {"alice", "x1", "x2", "x3"});
  size_t count = 0;
  for (size_t p = out.find("Invalid password."); p != std::string::npos; p = out.find("Invalid password.", p + 1)) count++;
  // With max_failures at 2, the second wrong password locks the address and x3 is never asked for,
  // although a visit without a guard allows three tries.
  EXPECT_EQ(count, 2u);
  // The next connection from the address is refused before a node is taken.
  out = Run(s, {"alice", "password"});
  // Even the right password does not help now, because the refusal comes before the handle prompt.
  EXPECT_EQ(out.find("Enter your handle"), std::string::npos);
  EXPECT_NE(out.find("\r\n"), std::string::npos);
  EXPECT_TRUE(Logged("warn", "[telnet] refused 127.0.0.1: locked out"));
}

TEST_F(BoardVisit, MenuActionsAndMenuError) {
  Server s(Opts());
  ASSERT_TRUE(users_->RegisterNew("alice", "password", 255, user::Approval::kValidated).ok());
  // Keys match in lower case and with spaces around them: "  x " opens the sub menu and "q"
  // returns. No goodbye is typed, since the failed goto of "z" ends the visit by itself.
  std::string out = Run(s, {"alice", "password", "c", "r", "  x ", "q", "w", "", "z"});
  EXPECT_NE(out.find("\r\nUnimplemented command: chat\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nUnrecognized menu action: run:x\r\n"), std::string::npos);
  EXPECT_NE(out.find("Node  Handle               Terminal    Connected"), std::string::npos);
  EXPECT_NE(out.find("1     alice                ANSI        "), std::string::npos);
  EXPECT_NE(out.find(Red() + "Menu error: menu \"missing\" not found\r\n"), std::string::npos);
  EXPECT_TRUE(Logged("warn", "[telnet] node 1 (alice): menu error: menu \"missing\" not found"));
}

TEST_F(BoardVisit, FourthConnectionFromOneAddressRefused) {
  Server s(Opts());
  // The connections are held by pointer so that their addresses stay the same while the vector
  // grows; each thread keeps the raw pointer to its own.
  std::vector<std::unique_ptr<testing::FakeConn>> held;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    // With true as the second argument the connection waits for input instead of running out,
    // which keeps the caller online with its node and its place in the count.
    held.push_back(std::make_unique<testing::FakeConn>(std::deque<std::string>{}, true));
    threads.emplace_back([&, c = held.back().get()] { s.Handle(*c); });
  }
  // All three must be in before the next call, or that call could take one of the three places
  // itself.
  ASSERT_TRUE(testing::WaitFor([&] { return nodes_->List()->size() == 3; }));
  std::string out = Run(s, {"alice"});
  // Comparing the whole output shows that a refused caller gets neither the welcome nor a node.
  EXPECT_EQ(out, "\r\nToo many connections from your address.\r\n");
  // Another address is not affected while the three stay online.
  out = Run(s, {}, "10.0.0.9:1234");
  // The number comes from {NODE} in the welcome text, as this caller types nothing.
  EXPECT_NE(out.find("node 4"), std::string::npos) << out;
  // Once they leave, a caller takes the lowest free node.
  for (auto& c : held) (void)c->Close();
  // Joining waits for each Handle to return, and with it for the nodes to be free again, before
  // the next call expects node 1.
  for (auto& t : threads) t.join();
  out = Run(s, {}, "10.0.0.9:1234");
  EXPECT_NE(out.find("node 1"), std::string::npos) << out;
}

TEST(Menus, FinishHeaderLineAndSecurityPrompt) {
  EXPECT_EQ(finishHeaderLine("Title\x1b[0m"), "Title\x1b[0m\r\n");
  // A line break counts even when a colour reset follows it, so no second one is added.
  EXPECT_EQ(finishHeaderLine("Title\n\x1b[0m"), "Title\n\x1b[0m");
  EXPECT_EQ(finishHeaderLine("Title\r\n"), "Title\r\n");
  EXPECT_EQ(finishHeaderLine(""), "\r\n");
  // A want of -1 marks input that is not a level from 0 to 255. "007" is read as decimal 7, and
  // spaces around the number are ignored.
  struct Case {
    std::string typed;
    int want;
  } cases[] = {{"256", -1}, {"-1", -1}, {"abc", -1}, {"007", 7}, {" 255 ", 255}, {"0", 0}, {"", -1}};
  for (const auto& c : cases) {
    testing::FakeConn conn({c.typed + "\r\n"});
    Terminal t(conn, 1);
    auto got = promptSecurityLevel(t, "Level: ");
    // Bad input is still a successful result holding -1; an error would mean that the prompt
    // itself failed.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST_F(BoardVisit, MenuHopsReplaceRatherThanNest) {
  Server s(Opts());
  std::vector<std::string> lines = {"alice", "", "secret1", "secret1", "Alice Smith"};
  // If each goto ran the next menu inside the current one, this many hops would pile up as many
  // nested calls and exhaust the stack.
  constexpr int kHops = 100000;
  for (int i = 0; i < kHops / 2; i++) {
    lines.push_back("X");
    lines.push_back("Q");
  }
  lines.push_back("G");
  std::string out = Run(s, lines);
  EXPECT_EQ(out.find("Menu error"), std::string::npos);
  EXPECT_NE(out.find("\r\nGoodbye, alice!\r\n"), std::string::npos);
  // Every hop drew its menu: the sub menu's title once per visit to it.
  size_t subs = 0;
  for (size_t at = out.find("] Back"); at != std::string::npos; at = out.find("] Back", at + 1)) {
    subs++;
  }
  // Only the sub menu has a "Back" item, and each X and Q pair opens it once, so 100000 hops draw
  // it 50000 times.
  EXPECT_EQ(subs, size_t{kHops / 2});
}

TEST_F(BoardVisit, HostileTerminalTypeIsShownAndLoggedHarmlessly) {
  // A clear-screen sequence followed by one that sets the window title, ended by a bell character.
  const std::string hostile = "\x1b[2J\x1b]0;pwned\x07";
  // This entry holds node 1 for the whole test, so the who list shows another caller's terminal
  // type and the visit below runs on node 2.
  ASSERT_TRUE(nodes_->Join("10.0.0.9:5555", hostile).ok());
  Server s(Opts());
  std::deque<std::string> input;
  for (const char* l : {"alice", "", "secret1", "secret1", "Alice Smith", "W", "", "G"}) {
    input.push_back(std::string(l) + "\r\n");
  }
  testing::FakeConn conn(std::move(input));
  conn.term = hostile;
  s.Handle(conn);
  const std::string out = conn.Written();
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // On screen each control character turns into a question mark, while the log line below spells
  // it out as text such as \x1b.
  EXPECT_NE(out.find("?[2J?]0;pwned?"), std::string::npos) << out;
  EXPECT_TRUE(Logged("info", "[telnet] node 2 connected from 127.0.0.1:40000 "
                             "(\\x1b[2J\\x1b]0;pwned\\x07)"));
}

TEST_F(BoardVisit, LoginPromptsAreBounded) {
  Server s(Opts());
  const std::string flood(20000, 'h');
  // After "n" the visit asks for a handle again, and the G is typed there.
  std::string out = Run(s, {flood, "n", "G"});
  // The handle kept only what its prompt holds, and the rest was not echoed.
  EXPECT_NE(out.find("\r\n" + Green() + std::string(40, 'h') + " is a new handle."),
            std::string::npos);
  // Forty is the most the prompt holds; a run of 41 anywhere would mean that some of the excess
  // had been echoed.
  EXPECT_EQ(out.find(std::string(41, 'h')), std::string::npos);
}

TEST_F(BoardVisit, SilentCallerIsDroppedBeforeLogin) {
  security_.login_timeout_seconds = 1;
  Server s(Opts());
  // The connection has to wait for input: one that simply ran out would end the visit before the
  // one-second limit could.
  testing::FakeConn conn({}, /*wait_for_input=*/true);
  s.Handle(conn);
  EXPECT_NE(conn.Written().find("Idle time limit reached; disconnecting."), std::string::npos);
  EXPECT_TRUE(Logged("info", "[telnet] node 1: no input for 1s, call ended"));
  EXPECT_TRUE(Logged("info", "[telnet] node 1 disconnected"));
  EXPECT_TRUE(nodes_->List()->empty());
}

}  // namespace
}  // namespace quorvalis::bbs
