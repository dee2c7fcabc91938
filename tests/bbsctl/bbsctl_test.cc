// The sysop's command line, run as a program against the database that the
// running bbs and mailer use at the same time: approvals reach callers at
// their next login or area list, address rules and lockouts reach the next
// connection, restart requests reach the mailer; bad input changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"
#include "archive/archive.h"
#include "file/file.h"
#include "mail/mail.h"
#include "message/message.h"
#include "user/user.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;
using testing::Caller;

using testing::kLightbarHint;
using testing::LastScreen;
// Expected both when a pending account registers and when it tries to post.
const std::string kWaiting = "Your account is waiting for the sysop's approval.";
// A link the mailer never dials (hold), for grants and status.
const std::string kUplink =
    "binkp:\n  uplinks:\n    - {address: \"21:1/100\", host: \"127.0.0.1:9\", password: pw, "
    "network: fsxNet, hold: true}\n";
// The indent makes this a key of the bbs section, so it is passed as bbs_keys, while kUplink opens
// a section of its own and is passed as extra.
const std::string kAddress = "  ftn_addresses: [\"21:1/999\"]\n";

// What one run of bbsctl left behind. A status of 128 or more means a signal ended it, and 126 or
// 127 means that the child failed before bbsctl ran.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Adds the mailer and the bbsctl command line to the board fixture. Tests that need daemons start
// them first, while the help test uses Ctl alone. Register, Login and OpenAreas hide the base
// versions of the same name, so a test that wants the base behaviour must name BoardTest.
class Bbsctl : public testing::BoardTest {
 protected:
  // bbs on a free port and the mailer, both on one configuration; `extra`
  // is appended to it, `bbs_keys` go into its bbs section.
  void Start(const std::string& extra = "", const std::string& bbs_keys = "") {
    // An ASSERT inside a helper leaves only that helper. The wrapper passes the failure on, and
    // tests must wrap Start in the same way.
    ASSERT_NO_FATAL_FAILURE(StartBoard({.bbs_keys = bbs_keys, .extra = extra}));
    mailer_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::BinaryPath("mailer"), "-config", Config()}, tmp_.path(),
        tmp_.Join("mailer.err"));
    // Waits until both daemons have their row in services. Matching the pids makes sure the rows
    // belong to the processes just started, so a status or restart that follows finds them.
    ASSERT_TRUE(testing::WaitFor([&] {
      return Int(Sprintf("SELECT COUNT(*) FROM services WHERE (name = 'bbs' AND pid = %d) OR "
                         "(name = 'mailer' AND pid = %d)",
                         bbs_->pid(), mailer_->pid())) == 2;
    }));
  }

  // Runs bbsctl with the board's configuration; input is its standard input.
  // config: another configuration than the board's.
  Outcome Ctl(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& config = "") {
    // The three files are shared by all calls of a test. Each call overwrites them and reads the
    // results back before it returns, so calls must not overlap.
    std::string in = tmp_.Join("ctl.in"), out = tmp_.Join("ctl.out"), err = tmp_.Join("ctl.err");
    EXPECT_TRUE(WriteFile(in, input).ok());
    // The configuration flag stands before the test's own arguments, which leaves a test free to
    // put --json before or after the command.
    std::vector<std::string> argv = {testing::BinaryPath("bbsctl"), "-config",
                                     config.empty() ? Config() : config};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(tmp_.path().c_str()) != 0) _exit(126);
      int i = open(in.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // execv takes an array of writable pointers closed by a null one. The pointers lead into
      // argv, which must stay unchanged until the call.
      std::vector<char*> p;
      for (auto& a : argv) p.push_back(a.data());
      p.push_back(nullptr);
      execv(p[0], p.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers that the
      // child inherited from the test program.
      _exit(127);
    }
    int st = 0;
    // Waits for the end of the child, so both output files are complete when they are read below.
    waitpid(pid, &st, 0);
    Outcome r;
    // A run ended by signal 9 gives 137, which no test mistakes for bbsctl's own refusal status of
    // 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = testing::ReadAll(out);
    r.err = testing::ReadAll(err);
    return r;
  }

  // Source and message must match exactly. The query is repeated through WaitFor because a daemon
  // may write its line a little after the effect that the test has already seen. A failed query
  // leaves n at 0 and counts as not found yet.
  bool LogHas(const std::string& source, const std::string& message) {
    return testing::WaitFor([&] {
      std::int64_t n = 0;
      (void)db_->QueryRow(
          "SELECT COUNT(*) FROM logs WHERE source = ? AND message = ?",
          [&](const db::Row& r) { n = r.Int(0); }, source, message);
      return n > 0;
    });
  }

  // Registering and logging in end at the main menu.
  void Register(Caller& c, const std::string& handle) {
    ASSERT_NO_FATAL_FAILURE(BoardTest::Register(c, handle));
    // The prompt is the handle followed by "> ". Waiting for it means that the next key reaches
    // the main menu and not a screen before it.
    ASSERT_TRUE(c.Expect(handle + "> "));
  }
  void Login(Caller& c, const std::string& handle) {
    ASSERT_NO_FATAL_FAILURE(BoardTest::Login(c, handle));
    ASSERT_TRUE(c.Expect(handle + "> "));
  }
  // From the main menu into the message area lightbar; returns its screen.
  std::string OpenAreas(Caller& c, const std::string& handle) {
    // Callers must be at the main menu. The returned text is searched for area names, including
    // names that must be absent, so it has to be the newest listing.
    BoardTest::OpenAreas(c, handle);
    return LastScreen(c.seen(), "Message Areas");
  }
  // Accounts without a visit, as the board would have stored them.
  void Account(const std::string& name, int level, user::Approval approval) {
    user::Store users(*db_);
    // Written through the test's own database handle, with no call to the board. The level and
    // approval state are taken as given, so a test can have a sysop or a pending account without
    // registering them in a certain order.
    ASSERT_TRUE(users.RegisterNew(name, "secret1", level, approval).ok());
  }

  // Null until Start, or the backup test itself, launches the mailer.
  std::unique_ptr<testing::Process> mailer_;
};

// Follows one account from registration through a refused post to approval and a stored post. The
// configuration leaves approval of new users at its default, under which dave has to wait.
TEST_F(Bbsctl, ApprovedCallerPostsAtNextLogin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    Caller boss(Addr());
    // Registers before dave and therefore takes row 1 of the list below, with status ok.
    ASSERT_NO_FATAL_FAILURE(Register(boss, "boss"));
  }
  {
    Caller dave(Addr());
    ASSERT_NO_FATAL_FAILURE(Register(dave, "dave"));
    EXPECT_NE(dave.seen().find(kWaiting), std::string::npos);
    OpenAreas(dave, "dave");
    dave.SendRaw("\r");
    ASSERT_TRUE(dave.Expect("[P] Post   [Q] Back"));
    dave.SendRaw("p");
    // The key that opens the editor for an approved caller brings the waiting text here.
    ASSERT_TRUE(dave.Expect(kWaiting));
  }
  // The refusal must come before anything is stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages"), 0);

  Outcome list = Ctl({"users", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> lines = Split(list.out, "\n");
  ASSERT_GE(lines.size(), 3u) << list.out;
  // Aligned columns: every row's status starts where the heading does.
  size_t col = lines[0].find("STATUS");
  ASSERT_NE(col, std::string::npos);
  EXPECT_EQ(lines[1].substr(0, 4), "1   ");
  // The blank after "ok" is part of the check: it shows that the word ends there and the column is
  // padded.
  EXPECT_EQ(lines[1].substr(col, 3), "ok ") << list.out;
  EXPECT_NE(lines[2].find("dave"), std::string::npos);
  EXPECT_EQ(lines[2].substr(col, 8), "pending ") << list.out;

  // Upper case on purpose: the account is found regardless of case, and the answer shows the
  // stored spelling.
  Outcome approve = Ctl({"users", "approve", "DAVE"});
  EXPECT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(approve.out, "Approved dave (SL 10).\n");
  // Puts two columns into one number: validated 1 times 1000 plus level 10 gives 1010. A pending
  // account at level 10 would give 10.
  EXPECT_EQ(Int("SELECT validated * 1000 + security_level FROM users WHERE username = 'dave'"),
            1010);
  EXPECT_TRUE(LogHas("bbsctl", "approved the account of dave (SL 10)"));

  Caller again(Addr());
  // A new login, because the approval is expected to count from the next login on.
  ASSERT_NO_FATAL_FAILURE(Login(again, "dave"));
  OpenAreas(again, "dave");
  again.SendRaw("\r");
  ASSERT_TRUE(again.Expect("[P] Post   [Q] Back"));
  again.SendRaw("p");
  // The subject prompt in place of the waiting text shows that posting is now allowed.
  ASSERT_TRUE(again.Expect("Subject: "));
  again.Send("Approved at last");
  ASSERT_TRUE(again.Expect("  1: "));
  again.Send("Hello.");
  ASSERT_TRUE(again.Expect("  2: "));
  again.Send("/s");
  ASSERT_TRUE(again.Expect("Message posted."));
  // Joined on from_user_id, so the post must belong to dave's account and not merely carry his
  // name.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages m JOIN users u ON u.id = m.from_user_id "
                "WHERE u.username = 'dave' AND m.subject = 'Approved at last'"),
            1);

  // An account that is already approved is refused, so a repeated command cannot reset its level
  // unnoticed.
  Outcome twice = Ctl({"users", "approve", "dave"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "bbsctl: users approve: dave is not waiting for approval\n");
}

// The same approval as bbsctl gives, made by a sysop who is online. boss registers first and gets
// the sysop menu, while erin is left waiting.
TEST_F(Bbsctl, SysopMenuApprovesAWaitingAccount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller boss(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(boss, "boss"));
  {
    Caller erin(Addr());
    ASSERT_NO_FATAL_FAILURE(Register(erin, "erin"));
  }
  boss.Send("!");
  ASSERT_TRUE(boss.Expect("Approve a waiting account"));
  ASSERT_TRUE(boss.Expect("boss> "));
  boss.Send("A");
  ASSERT_TRUE(boss.Expect("erin"));
  ASSERT_TRUE(boss.Expect("Handle to approve (Enter to cancel): "));
  // An unknown handle must lead back to the menu with erin still waiting, which the second round
  // then proves by approving her.
  boss.Send("nobody");
  ASSERT_TRUE(boss.Expect("No such user."));
  ASSERT_TRUE(boss.Expect("boss> "));
  boss.Send("A");
  ASSERT_TRUE(boss.Expect("Handle to approve (Enter to cancel): "));
  boss.Send("erin");
  ASSERT_TRUE(boss.Expect("erin is approved (SL 10)."));
  EXPECT_EQ(Int("SELECT validated * 1000 + security_level FROM users WHERE username = 'erin'"),
            1010);
  // Approvals made online are logged under bbs and name the sysop, unlike those from the command
  // line, which have bbsctl as their source.
  EXPECT_TRUE(LogHas("bbs", "boss approved the account of erin (SL 10)"));
  ASSERT_TRUE(boss.Expect("boss> "));
  // erin was the only one waiting, so the menu must now report an empty list instead of asking for
  // a handle.
  boss.Send("A");
  ASSERT_TRUE(boss.Expect("No accounts are waiting for approval."));
}

TEST_F(Bbsctl, AreaApprovalAndHidingReachTheLightbar) {
  // Approval of accounts is switched off so that alice can use the board at once and only the
  // area's own state matters.
  ASSERT_NO_FATAL_FAILURE(Start("security:\n  approve_new_users: false\n"));
  // As the tosser creates an area for an unknown echo tag.
  ASSERT_TRUE(db_->Run("INSERT INTO message_areas (tag, name, network, pending) "
                       "VALUES ('FSX_NEW', 'Brand New Echo', 'fsxNet', 1)")
                  .ok());
  Caller alice(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(alice, "alice"));
  // An area that is still pending must not be offered to callers.
  EXPECT_EQ(OpenAreas(alice, "alice").find("Brand New Echo"), std::string::npos);
  alice.SendRaw("q");
  ASSERT_TRUE(alice.Expect("alice> "));

  Outcome pending = Ctl({"areas", "list", "--pending"});
  EXPECT_EQ(pending.status, 0);
  EXPECT_NE(pending.out.find("FSX_NEW"), std::string::npos);
  // general is already approved, so its absence shows that --pending really filters.
  EXPECT_EQ(pending.out.find("general"), std::string::npos) << pending.out;
  // The tag is given in lower case and matched to FSX_NEW, which the answer prints as stored.
  Outcome approve = Ctl({"areas", "approve", "fsx_new"});
  EXPECT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(approve.out, "Approved message area FSX_NEW.\n");

  // alice has not logged in again: the list is read anew each time she opens it, so the approval
  // reaches a session already under way.
  EXPECT_NE(OpenAreas(alice, "alice").find("Brand New Echo"), std::string::npos);
  alice.SendRaw("q");
  ASSERT_TRUE(alice.Expect("alice> "));

  Outcome hide = Ctl({"areas", "hide", "FSX_NEW"});
  EXPECT_EQ(hide.status, 0) << hide.err;
  EXPECT_EQ(OpenAreas(alice, "alice").find("Brand New Echo"), std::string::npos);
  // Here --json comes before the command, while other tests put it after. Both places must work.
  Outcome listed = Ctl({"--json", "areas", "list"});
  auto areas = nlohmann::json::parse(listed.out);
  // The sysop's list keeps hidden areas. Hiding sets only its own flag, so FSX_NEW is hidden and
  // still not pending.
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0]["tag"], "general");
  EXPECT_EQ(areas[1]["tag"], "FSX_NEW");
  EXPECT_EQ(areas[1]["hidden"], true);
  EXPECT_EQ(areas[1]["pending"], false);
}

TEST_F(Bbsctl, BlockRuleRefusesTheNextCallAndClearingALockoutLetsItIn) {
  // One failure is enough for a lockout, so a single wrong password below sets it off.
  ASSERT_NO_FATAL_FAILURE(Start("security:\n  approve_new_users: false\n  max_failures: 1\n"));
  {
    Caller alice(Addr());
    ASSERT_NO_FATAL_FAILURE(Register(alice, "alice"));
  }
  // Host bits are dropped: this is the rule for 127.0.0.0/8.
  Outcome block = Ctl({"rules", "block", "127.0.0.1/8", "--note", "testing"});
  EXPECT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(block.out, "Added block rule 127.0.0.0/8.\n");
  {
    Caller refused(Addr());
    // The refusal comes on connecting, before any login.
    EXPECT_TRUE(refused.Expect("Access from your address is blocked."));
    EXPECT_TRUE(refused.ExpectHangup());
  }
  Outcome rules = Ctl({"rules", "list"});
  EXPECT_NE(rules.out.find("block  127.0.0.0/8"), std::string::npos) << rules.out;
  EXPECT_NE(rules.out.find("testing"), std::string::npos);
  EXPECT_EQ(Ctl({"rules", "remove", "127.0.0.5/8"}).status, 0);

  {
    Caller wrong(Addr());
    // The base version is used because the fixture's own Login would wait for the main menu, which
    // a wrong password does not reach.
    ASSERT_NO_FATAL_FAILURE(BoardTest::Login(wrong, "alice", "not-it"));
    EXPECT_TRUE(wrong.Expect("Too many failed logins from your address"));
  }
  {
    Caller locked(Addr());
    // The same words as above but at another moment: this caller is turned away on connecting,
    // without having tried a password.
    EXPECT_TRUE(locked.Expect("Too many failed logins from your address"));
    EXPECT_TRUE(locked.ExpectHangup());
  }
  Outcome lockouts = Ctl({"lockouts", "list"});
  EXPECT_NE(lockouts.out.find("127.0.0.1"), std::string::npos) << lockouts.out;
  EXPECT_NE(lockouts.out.find("locked"), std::string::npos);
  Outcome clear = Ctl({"lockouts", "clear", "127.0.0.1"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.out, "Cleared the lockout of 127.0.0.1.\n");
  Caller back(Addr());
  // The right password from the same address gets through to the main menu, so the lockout is
  // really gone and not just missing from the list.
  ASSERT_NO_FATAL_FAILURE(Login(back, "alice"));
}

TEST_F(Bbsctl, StatusAndRestartOfTheMailer) {
  ASSERT_NO_FATAL_FAILURE(Start(kUplink, kAddress));
  // Queued mail for the uplink. The link is on hold and is not dialled, so the message stays and
  // the counts below stay at 1.
  ASSERT_TRUE(db_->Run("INSERT INTO netmail_messages (to_name, to_address, subject, body) "
                       "VALUES ('Joe', '21:1/100', 'Hi', 'Body')")
                  .ok());
  Outcome status = Ctl({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("mailer   0.47.1-dev"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("bbs      0.43.0-dev"), std::string::npos) << status.out;
  // The columns are checked as one piece: host, address, network, the last session as "never", and
  // the hold state.
  EXPECT_NE(status.out.find("127.0.0.1:9  21:1/100  fsxNet   never      hold"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("netmail          1"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("echomail fsxNet  0"), std::string::npos) << status.out;
  auto json = nlohmann::json::parse(Ctl({"status", "--json"}).out);
  // The services come in a fixed order with the mailer second, which the index below relies on.
  ASSERT_EQ(json["services"].size(), 2u);
  EXPECT_EQ(json["services"][1]["name"], "mailer");
  EXPECT_EQ(json["services"][1]["running"], true);
  EXPECT_EQ(json["outbound"]["netmail"], 1);

  Outcome restart = Ctl({"restart", "mailer"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  // The mailer ends by itself with status 0. The test does not start it again, as a supervisor
  // would.
  EXPECT_EQ(mailer_->Wait(15s), 0);
  EXPECT_TRUE(LogHas("mailer", "mailer daemon restarting, as asked in the web admin"));
  EXPECT_TRUE(LogHas("bbsctl", "asked mailer to restart (now)"));
  Outcome gone = Ctl({"restart", "mailer"});
  // With the process gone, a second request must be refused instead of being left for a later
  // start to find.
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("bbsctl: restart: mailer is not running"), std::string::npos) << gone.err;
  // Restarting one service must leave the other alone.
  EXPECT_TRUE(bbs_->Running());
}

// Every refusal: status 1, one line on standard error, nothing on standard
// output, and not one row different afterwards.
TEST_F(Bbsctl, BadInputIsRefusedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(kUplink, kAddress));
  // The only account at level 255, which makes the cases about the last sysop-level account
  // possible.
  ASSERT_NO_FATAL_FAILURE(Account("boss", 255, user::Approval::kValidated));
  // Pending at level 5, so an approval or level change that slipped through would alter the
  // snapshot.
  ASSERT_NO_FATAL_FAILURE(Account("dave", 5, user::Approval::kPending));
  // Joins the columns a refused command might have changed into one string. Both daemons are
  // registered by now, so the services rows are in place before the first snapshot.
  auto snapshot = [&] {
    std::string s;
    for (const char* sql :
         {"SELECT group_concat(username || security_level || validated || password_hash) "
          "FROM users",
          "SELECT group_concat(tag || pending || hidden) FROM message_areas",
          "SELECT group_concat(pattern || kind) FROM ip_rules",
          "SELECT group_concat(ip) FROM ip_lockouts",
          "SELECT group_concat(uplink_host || area_tag) FROM echo_area_grants",
          "SELECT group_concat(name || restart_requested_at || restart_mode) FROM services"}) {
      // The bar keeps the results apart, so text moving from one query to the next cannot leave
      // the whole unchanged.
      s += Text(sql) + "|";
    }
    return s;
  };
  const std::string before = snapshot();
  // The error is a part of the expected line, not all of it. Input defaults to empty, and only the
  // password case has to give one.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string input = "";
  };
  // All cases share one board, which works because none may change it. "short" has 5 characters
  // against the 6 required, and /33 is past the 32 bits of an IPv4 address. The link 21:1/100
  // exists, so grants that name it get as far as the area check.
  const std::vector<Case> cases = {
      {{"users", "approve", "nobody"}, "users approve: no account named \"nobody\""},
      {{"users", "set-level", "dave", "256"}, "users set-level: invalid security level \"256\""},
      {{"users", "set-level", "dave", "ten"}, "users set-level: invalid security level \"ten\""},
      {{"users", "set-level", "boss", "10"}, "users set-level: boss is the last sysop-level"},
      {{"users", "delete", "boss", "--yes"}, "users delete: boss is the last sysop-level"},
      {{"users", "delete", "dave"}, "users delete: deleting dave also deletes"},
      {{"users", "reset-password", "dave"}, "at least 6 characters", "short\n"},
      {{"users", "approve", "dave", "--level", "-1"}, "invalid security level \"-1\""},
      {{"areas", "approve", "general"}, "areas approve: message area general is not waiting"},
      {{"areas", "hide", "NOPE"}, "areas hide: no message area \"NOPE\""},
      {{"rules", "block", "10.0.0.0/33"}, "rules block: \"10.0.0.0/33\" is not an IP address"},
      {{"rules", "allow", "example.com"}, "rules allow: \"example.com\" is not an IP address"},
      {{"rules", "remove", "192.0.2.1"}, "rules remove: no rule for \"192.0.2.1\""},
      {{"lockouts", "clear", "192.0.2.1"}, "lockouts clear: 192.0.2.1 is not locked out"},
      {{"grants", "add", "21:9/9", "general"}, "grants add: no link \"21:9/9\""},
      {{"grants", "add", "21:1/100", "general", "NOPE"}, "grants add: no echo area \"NOPE\""},
      {{"grants", "remove", "21:1/100", "general"}, "grants remove: echo area general is not"},
      {{"restart", "nosuch"},
       "restart: no service \"nosuch\" is registered (registered: bbs, "
       "mailer)"},
      {{"sessions", "show", "x"}, "sessions show: invalid session id \"x\""},
      {{"users", "frobnicate"}, "unknown command \"frobnicate\" of users"},
      {{"users"}, "users: which command?"},
      {{"users", "list", "--bogus"}, "users list: unknown flag --bogus"},
      {{"users", "approve"}, "users approve: missing arguments"},
      {{"log", "--limit", "0"}, "log: invalid --limit \"0\""},
  };
  for (const auto& c : cases) {
    Outcome r = Ctl(c.args, c.input);
    std::string what = Join(c.args, " ");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("bbsctl: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << what << ": " << r.err;
    // One newline means one line: no usage text may follow the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Bbsctl, AccountsGrantsNodelistAndTranscripts) {
  ASSERT_NO_FATAL_FAILURE(Start(kUplink, kAddress));
  ASSERT_NO_FATAL_FAILURE(Account("boss", 255, user::Approval::kValidated));
  ASSERT_NO_FATAL_FAILURE(Account("dave", 10, user::Approval::kValidated));

  // A new password from standard input, stored as bcrypt.
  Outcome reset = Ctl({"users", "reset-password", "dave"}, "newpass1\n");
  EXPECT_EQ(reset.status, 0) << reset.err;
  // The hash is checked with CheckPassword because bcrypt salts each one, so the stored text
  // cannot be compared with a fixed value.
  EXPECT_TRUE(user::CheckPassword("newpass1",
                                  Text("SELECT password_hash FROM users WHERE username = 'dave'")));
  // dave is raised first. Otherwise boss would be the last sysop-level account and could be
  // neither lowered here nor deleted below.
  EXPECT_EQ(Ctl({"users", "set-level", "dave", "255"}).status, 0);
  EXPECT_EQ(Ctl({"users", "set-level", "boss", "20"}).out, "boss is now SL 20.\n");

  // Deleting keeps what the account wrote, under its name.
  ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_user_id, subject, body) "
                       "SELECT 1, id, 'Kept', 'text' FROM users WHERE username = 'boss'")
                  .ok());
  Outcome del = Ctl({"users", "delete", "boss", "--yes"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM users WHERE username = 'boss'"), 0);
  // The name stays while the link to the account becomes null. COALESCE is needed because joining
  // text with NULL in SQL would make the whole result NULL.
  EXPECT_EQ(Text("SELECT from_name || '/' || COALESCE(from_user_id, 'null') FROM messages"),
            "boss/null");

  // Grants belong to the link's host, whichever way the link is named.
  Outcome add = Ctl({"grants", "add", "21:1/100", "GENERAL"});
  EXPECT_EQ(add.status, 0) << add.err;
  // The link was named by address and the tag in upper case, but the row holds the host and the
  // tag as stored.
  EXPECT_EQ(Text("SELECT uplink_host || ' ' || area_tag FROM echo_area_grants"),
            "127.0.0.1:9 general");
  auto grants = nlohmann::json::parse(Ctl({"grants", "list", "127.0.0.1:9", "--json"}).out);
  ASSERT_EQ(grants.size(), 1u);
  // Asked for by host this time, and the list gives the address back.
  EXPECT_EQ(grants[0]["address"], "21:1/100");
  // Filefix grants are kept apart, so the echo area just granted must not appear among them.
  EXPECT_EQ(Ctl({"grants", "list", "--file"}).out, "No Filefix grants.\n");
  // Removed by host although it was added by address: both names lead to the same row.
  EXPECT_EQ(Ctl({"grants", "remove", "127.0.0.1:9", "general"}).status, 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM echo_area_grants"), 0);

  // The nodelist rows as the mailer's import writes them.
  ASSERT_TRUE(db_->Run("INSERT INTO nodelist_entries (network, zone, net, node, keyword, name, "
                       "location, sysop, flags) VALUES "
                       "('fsxNet', 2, 240, 1, '', 'My BBS 2000', 'Berlin', 'Jane Doe', 'CM,IBN'), "
                       "('fsxNet', 2, 240, 2, 'Pvt', '100% Fun', 'Hamburg', 'Joe', '')")
                  .ok());
  auto byAddress = nlohmann::json::parse(Ctl({"nodelist", "lookup", "2:240/1", "--json"}).out);
  // Both entries are in net 2:240, so one result shows that the node number counts too.
  ASSERT_EQ(byAddress.size(), 1u);
  EXPECT_EQ(byAddress[0]["sysop"], "Jane Doe");
  // Pattern characters in the text are plain characters.
  Outcome percent = Ctl({"nodelist", "lookup", "0%"});
  EXPECT_NE(percent.out.find("2:240/2"), std::string::npos) << percent.out;
  // "0%" stands literally in "100% Fun". Taken as a wildcard it would match any text with a 0, and
  // so "My BBS 2000" as well.
  EXPECT_EQ(percent.out.find("2:240/1"), std::string::npos) << percent.out;
  EXPECT_NE(Ctl({"nodelist", "lookup", "berlin"}).out.find("My BBS"), std::string::npos);

  // A transcript row as the mailer records it.
  std::string path = tmp_.Join("data/binkp-sessions/1-outbound-21:1.txt");
  ASSERT_TRUE(MkdirAll(tmp_.Join("data/binkp-sessions"), 0755).ok());
  // The line is 33 bytes long with its newline, the same number that is put into the row and
  // looked for in the list.
  ASSERT_TRUE(WriteFile(path, "12:00:00.000 SEND M_NUL SYS Test\n").ok());
  ASSERT_TRUE(db_->Run("INSERT INTO binkp_sessions (direction, peer_address, peer_host, "
                       "storage_path, size_bytes, outcome) VALUES ('outbound', '21:1/100', "
                       "'127.0.0.1:9', ?, 33, 'ok')",
                       path)
                  .ok());
  Outcome sessions = Ctl({"sessions", "list"});
  EXPECT_NE(sessions.out.find("outbound   21:1/100  127.0.0.1:9  33"), std::string::npos)
      << sessions.out;
  // The first row of the table has id 1. The text comes from the file that the row points to, as
  // the row itself does not hold it.
  EXPECT_NE(Ctl({"sessions", "show", "1"}).out.find("SEND M_NUL SYS Test"), std::string::npos);

  // The log, newest first, the command line's own lines among the daemons'.
  auto log =
      nlohmann::json::parse(Ctl({"log", "--source", "bbsctl", "--limit", "2", "--json"}).out);
  // The last two logged actions are the grant and its removal. The lists and lookups since then
  // have added no lines, so the removal comes first.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["message"], "withdrew the grant of echo area general from 127.0.0.1:9");
  EXPECT_EQ(log[1]["message"], "granted echo area general to 127.0.0.1:9");

  // Following prints lines as they are written, until interrupted.
  testing::Process follow({testing::BinaryPath("bbsctl"), "-config", Config(), "log", "--follow",
                           "--source", "bbsctl", "--limit", "1"},
                          tmp_.path(), tmp_.Join("follow.out"));
  // The old line shows that following has begun. Were the rule added before that, its line could
  // be the one that --limit 1 prints, and the test would not show anything being followed.
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadAll(tmp_.Join("follow.out")).find("withdrew") != std::string::npos;
  }));
  EXPECT_EQ(Ctl({"rules", "allow", "192.0.2.1"}).status, 0);
  EXPECT_TRUE(testing::WaitFor([&] {
    return testing::ReadAll(tmp_.Join("follow.out")).find("info   added allow rule 192.0.2.1") !=
           std::string::npos;
  }));
  follow.Signal(SIGINT);
  // An interrupt is the normal way to stop following, so it ends with status 0 and not as a death
  // by signal.
  EXPECT_EQ(follow.Wait(), 0);
  // The grant is the second newest line at the start, so it would appear only if --limit 1 were
  // ignored.
  EXPECT_EQ(testing::ReadAll(tmp_.Join("follow.out")).find("granted"), std::string::npos);

  // Someone online shows in who.
  Caller caller(Addr());
  // The prompt shows that the board has taken the call, so the caller is online before who is
  // asked.
  ASSERT_TRUE(caller.Expect("Enter your handle: "));
  auto who = nlohmann::json::parse(Ctl({"who", "--json"}).out);
  ASSERT_EQ(who.size(), 1u);
  // No handle has been entered yet, so a placeholder stands in for the name.
  EXPECT_EQ(who[0]["username"], "(logging in)");
}

TEST_F(Bbsctl, EveryCommandHasHelp) {
  // Needs no running board: Start is not called here.
  Outcome top = Ctl({"--help"});
  ASSERT_EQ(top.status, 0);
  // Skips the heading, which is 10 characters long with its newline, so reading starts at the
  // first command.
  std::istringstream in(top.out.substr(top.out.find("Commands:\n") + 10));
  std::string line;
  int seen = 0;
  // The command list ends at the first blank line, and whatever help follows it is not taken for
  // commands.
  while (std::getline(in, line) && !line.empty()) {
    // "  users approve   Approve ..." : the command is what precedes the double space.
    std::string command = TrimSpace(line.substr(0, line.find("  ", 2)));
    // "users approve" becomes the arguments users, approve and --help. The search for the double
    // space starts at 2 to step over the indent.
    std::vector<std::string> args = Split(command, " ");
    args.push_back("--help");
    Outcome help = Ctl(args);
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind("Usage: bbsctl " + command, 0), 0u) << command << ": " << help.out;
    seen++;
  }
  // Guards against a change in the layout that would let the loop end early and pass with little
  // checked.
  EXPECT_GE(seen, 20);
  Outcome group = Ctl({"users", "--help"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("reset-password"), std::string::npos);
}

}  // namespace
}  // namespace quorvalis

namespace quorvalis {
namespace {

// A backup taken while callers post and the mailer tosses, restored into a
// fresh directory that a new board then runs on: everything committed before
// the backup began is there, every tossed packet is there whole or not at
// all, and the copy passes its integrity check. A restore over the live
// board is refused while its daemons run.
TEST_F(Bbsctl, BackupOfABusyBoardRestoresIntoAFreshDirectory) {
  // 60 packets of 50 messages make 3000 in all, with bodies of 2001 bytes each, to keep the mailer
  // tossing while the backup runs.
  constexpr int kPackets = 60, kPerPacket = 50, kBefore = 40;
  // StartBoard is called directly, since Start would launch the mailer before its packets are laid
  // out.
  ASSERT_NO_FATAL_FAILURE(StartBoard(
      {.bbs_keys = Sprintf("  ftn_addresses: [\"2:5020/2\"]\n  files_dir: %s\n",
                           tmp_.Join("data/files")),
       .extra = Sprintf("security:\n  approve_new_users: false\n"
                        "binkp:\n  uplinks:\n    - {address: \"2:5020/1\", host: \"127.0.0.1:9\", "
                        "password: pw, packet_password: PKTPW, network: fidonet, hold: true}\n"
                        "backup:\n  dir: %s\n  include_files: true\n",
                        tmp_.Join("backups"))}));
  // Committed before the backup: an account, posts, a stored file.
  Caller alice(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(alice, "alice"));
  alice.Hangup();
  // Works on the database that the running board uses, so these posts compete with it just as a
  // caller's would.
  message::Store messages(*db_);
  auto area = messages.CreateArea("LOCAL", "Local talk", "", "", 0, 0);
  ASSERT_TRUE(area.ok());
  std::int64_t alice_id = Int("SELECT id FROM users WHERE username = 'alice'");
  for (int i = 0; i < kBefore; i++) {
    ASSERT_TRUE(
        messages.PostMessage(area->ID, alice_id, "All", Sprintf("before-%d", i), "hello\n").ok());
  }
  // The same directory as files_dir in the configuration, so that the backup finds the file where
  // the board would.
  file::Store files(*db_, tmp_.Join("data/files"));
  auto games = files.CreateArea("GAMES", "Games", "", "", 0, 0);
  ASSERT_TRUE(games.ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("game.zip"), "the game's bytes").ok());
  ASSERT_TRUE(files.ImportFile(games->ID, alice_id, tmp_.Join("game.zip"), "A game").ok());

  // Packets the mailer tosses as it starts, while the backup runs.
  archive::Store spool(*db_, archive::Store::DirFor(DbPath()));
  for (int p = 0; p < kPackets; p++) {
    mail::StringWriter out;
    mail::PacketHeader h;
    h.OrigAddr = *mail::ParseAddress("2:5020/1");
    h.DestAddr = *mail::ParseAddress("2:5020/2");
    h.Created = std::chrono::system_clock::now();
    // Equal to packet_password of the uplink in the configuration above.
    h.Password = "PKTPW";
    auto w = mail::NewWriter(out, h);
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < kPerPacket; i++) {
      mail::Message m;
      m.OrigAddr = h.OrigAddr;
      m.DestAddr = h.DestAddr;
      m.FromName = "Far Away";
      m.ToName = "Nobody Here";
      // The packet and message numbers make each subject unique, and the common prefix lets the
      // restored copy be counted.
      m.Subject = Sprintf("tossed-%d-%d", p, i);
      // The letter follows the message number and starts again after 26, so message 26 is filled
      // with "a" like message 0.
      m.Body = std::string(2000, 'a' + (i % 26)) + "\n";
      m.Written = std::chrono::system_clock::now();
      ASSERT_TRUE(w->WriteMessage(m).ok());
    }
    // The packet must be closed before its bytes are taken from out below, or they would lack the
    // end.
    ASSERT_TRUE(w->Close().ok());
    // Each packet needs its own name: p = 0 gives 00002000.pkt and p = 59 gives 0000203b.pkt.
    auto cap = spool.Begin("2:5020/1", "127.0.0.1:1", Sprintf("%08x.pkt", 0x2000 + p));
    ASSERT_TRUE(cap.ok());
    (*cap)->Write(out.str());
    ASSERT_TRUE((*cap)->Keep().ok());
  }
  mailer_ = std::make_unique<testing::Process>(
      std::vector<std::string>{testing::BinaryPath("mailer"), "-config", Config()}, tmp_.path(),
      tmp_.Join("mailer.err"));
  // The backup begins once tossing is under way.
  ASSERT_TRUE(testing::WaitFor([&] {
    // At least one packet's messages are in before the backup begins, which is what allows the
    // lower bound on the restored copy.
    return Int("SELECT COUNT(*) FROM netmail_messages") >= kPerPacket;
  }));
  // Callers keep posting throughout.
  std::atomic<bool> stop_posting = false;
  // Captures by reference, so it has to be joined while messages and area still exist. Results are
  // ignored because a post may fail while the database is busy, and how many succeed does not
  // matter.
  std::thread poster([&] {
    for (int i = 0; !stop_posting; i++) {
      (void)messages.PostMessage(area->ID, alice_id, "All", Sprintf("during-%d", i), "busy\n");
    }
  });
  Outcome made = Ctl({"backup"});
  stop_posting = true;
  // Joined before the next ASSERT: leaving the test with a thread still joinable would end the
  // whole program.
  poster.join();
  ASSERT_EQ(made.status, 0) << made.err;
  // The one file imported above, so the backup took the file store along as well as the database.
  EXPECT_NE(made.out.find(", 1 stored file(s))"), std::string::npos) << made.out;
  Outcome listed = Ctl({"--json", "backup", "--list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = nlohmann::json::parse(listed.out);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  // The path is taken from the list, which also shows that a listed backup can be restored by it.
  const std::string archive = rows[0]["path"];

  // Not over a board that runs.
  Outcome refused = Ctl({"restore", archive});
  EXPECT_EQ(refused.status, 1);
  // bbs and mailer both still run here, so the refusal must come from that and not from the
  // archive, which restores well below.
  EXPECT_NE(refused.err.find("still running"), std::string::npos) << refused.err;

  // A new machine: another directory, its own configuration.
  testing::TempDir fresh;
  const std::string repo = testing::RepoRoot();
  // A function of the port, as two configurations are needed: port 0 does for the restore, and
  // StartBoard takes the function itself to fill in the port it reports back.
  auto yaml = [&](int port) {
    return Sprintf(
        "bbs:\n  name: Moved Board\n  menus_dir: %s/configs/menus\n  screens_dir: "
        "%s/configs/screens\n  files_dir: %s\ndatabase:\n  path: %s\n"
        "telnet:\n  addr: 127.0.0.1:%d\nssh:\n  enabled: false\n",
        repo, repo, fresh.Join("files"), fresh.Join("data/q.sqlite"), port);
  };
  ASSERT_TRUE(WriteFile(fresh.Join("bbs.yaml"), yaml(0)).ok());
  // The third argument points bbsctl at the new directory. Without it the restore would again aim
  // at the running board.
  Outcome restored = Ctl({"restore", archive}, "", fresh.Join("bbs.yaml"));
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("integrity check: ok"), std::string::npos) << restored.out;
  {
    auto copy = db::Open(fresh.Join("data/q.sqlite"));
    ASSERT_TRUE(copy.ok());
    auto count = [&](const std::string& sql) {
      // Starts at -1 so that a failed query cannot pass for a count of 0.
      std::int64_t n = -1;
      (void)(*copy)->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); });
      return n;
    };
    std::string check;
    (void)(*copy)->QueryRow("PRAGMA integrity_check",
                            [&](const db::Row& r) { check = r.Text(0); });
    EXPECT_EQ(check, "ok");
    // Only the posts committed earlier are counted. How many of the "during" posts got in depends
    // on timing and is left open.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject LIKE 'before-%'"), kBefore);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename = 'game.zip'"), 1);
    // Each packet is stored whole or not yet; those tossed before the
    // backup began are there.
    const std::int64_t tossed =
        count("SELECT COUNT(*) FROM netmail_messages WHERE subject LIKE 'tossed-%'");
    EXPECT_GE(tossed, kPerPacket);
    // 150 would be three whole packets, while 130 would mean that one was caught half stored.
    EXPECT_EQ(tossed % kPerPacket, 0);
    (*copy)->Close();
  }
  // The file lies under its area's tag. A missing one reads as empty text and fails the comparison
  // instead of breaking off.
  EXPECT_EQ(ReadFile(fresh.Join("files/GAMES/game.zip")).value_or(""), "the game's bytes");

  // The board starts on it and alice logs in.
  int port = 0;
  std::string why;
  auto moved = testing::StartBoard(fresh, yaml, &port, &why);
  // On failure the pointer is null and why holds the reason, which is printed with the assertion.
  ASSERT_NE(moved, nullptr) << why;
  Caller again(Sprintf("127.0.0.1:%d", port));
  // Reaching the main menu takes her account and password from the restored database, since this
  // board has had no registrations of its own.
  ASSERT_NO_FATAL_FAILURE(Login(again, "alice"));
}

}  // namespace
}  // namespace quorvalis
