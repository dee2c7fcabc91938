// Hostile callers and hostile mail against the running bbs over Telnet:
// control sequences in tossed mail and terminal types never reach another
// caller's terminal, a line without end is not kept, a silent connection is
// hung up and its node freed, and so is one that stops reading.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// Sequences that act on a terminal rather than show: window title, device
// control string, full reset, cursor position report, bell, answerback.
const std::string kAttack =
    "\x1b]0;TITLE\x07" "\x1bP1$qm\x1b\\" "\x1b" "c" "\x1b[6n" "\x05";

// The first escape or control byte that is neither a line end nor a colour
// or cursor sequence ("" when there is none).
std::string FirstUnsafeSequence(std::string_view out) {
  for (size_t i = 0; i < out.size(); i++) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == '\r' || b == '\n' || b == '\b') continue;  // line ends, backspace echo
    if (b == 0x1b) {
      size_t j = i + 1;
      if (j < out.size() && out[j] == '[') {
        j++;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) j++;
        if (j < out.size() && std::string_view("mABCDHfJ").find(out[j]) != std::string::npos) {
          i = j;
          continue;
        }
      }
      return std::string(out.substr(i, 12));
    }
    if (b < 0x20 || b == 0x7f) return std::string(out.substr(i, 12));
  }
  return "";
}

class BbsHardening : public testing::BoardTest {
 protected:
  // Only a welcome screen: everything else is the board's own text, so any
  // escape sequence on the wire is one the board chose to send.
  void Start(const std::string& extra = "",
             const std::string& welcome = "Hello from {BBSNAME}\r\n") {
    StartBoard({.extra = extra, .welcome = welcome});
  }
};

TEST_F(BbsHardening, HostileMailAndTerminalTypesNeverReachAnotherCaller) {
  Start();
  // Echomail as the tosser stores it: no local author, a MSGID.
  const std::int64_t area = Int("SELECT MIN(id) FROM message_areas");
  ASSERT_GT(area, 0);
  ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_user_id, from_name, to_name, subject, "
                       "body, msgid) VALUES (?, NULL, ?, ?, ?, ?, ?)",
                       area, "Mallory" + kAttack, "All" + kAttack,
                       "Subj" + kAttack + "{FILL:x:4096}",
                       "Plain body " + kAttack + " end\nsecond line\n", "21:1/1 00000001")
                  .ok());
  ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_user_id, from_name, to_name, subject, "
                       "body, msgid) VALUES (?, NULL, 'Artist', 'All', 'Art', ?, ?)",
                       area, "\x1b[1;31m\xdb\xdb art " + kAttack + "\x1b[0m\r\n\x1b lone\r\n",
                       "21:1/1 00000002")
                  .ok());

  // A caller whose Telnet terminal type is a clear-screen and a title change.
  const std::string hostile_term = "\x1b[2J\x1b]0;TERM\x07";
  Caller mallory(Addr());
  ASSERT_TRUE(mallory.connected());
  mallory.SendRaw(std::string("\xff\xfa\x18\x00", 4) + hostile_term + "\xff\xf0");
  ASSERT_TRUE(mallory.Expect("Enter your handle: "));
  // One claimed over SSH before its shell started, as the node table keeps it.
  ASSERT_TRUE(db_->Run("INSERT INTO sessions (node, remote_ip, term_type, username) "
                       "VALUES (9, '127.0.0.1:1', ?, '(logging in)')",
                       hostile_term)
                  .ok());

  Caller alice(Addr());
  ASSERT_TRUE(alice.Expect("Enter your handle: "));
  alice.Send("alice");
  ASSERT_TRUE(alice.Expect("Create a new account? (Y/n) "));
  alice.Send("");
  ASSERT_TRUE(alice.Expect("Choose a password (min 6 chars): "));
  alice.Send("secret1");
  ASSERT_TRUE(alice.Expect("Confirm password: "));
  alice.Send("secret1");
  ASSERT_TRUE(alice.Expect("Real name: "));
  alice.Send("Alice Realname");
  ASSERT_TRUE(alice.Expect("[Enter] Main menu"));  // the login summary: new mail
  alice.SendRaw("\r");
  ASSERT_TRUE(alice.Expect("alice> "));
  alice.Send("W");
  ASSERT_TRUE(alice.Expect("?[2J?]0;TERM?"));
  ASSERT_TRUE(alice.Expect("Press Enter to continue..."));
  alice.Send("");
  ASSERT_TRUE(alice.Expect("alice> "));
  alice.Send("M");
  ASSERT_TRUE(alice.Expect("alice> "));
  alice.Send("A");
  ASSERT_TRUE(alice.Expect("[Enter] Select"));
  alice.SendRaw("\r");  // the area
  ASSERT_TRUE(alice.Expect("[Enter] Read"));
  alice.SendRaw("\r");  // the first message
  // CSI 6n marks the body as ANSI: the grid drops it; the rest shows as text.
  ASSERT_TRUE(alice.Expect("Plain body ?]0;TITLE??P1$qm?\\?c? end"));
  alice.SendRaw("n");  // the art
  ASSERT_TRUE(alice.Expect("art ?]0;TITLE"));
  ASSERT_TRUE(alice.Expect("Back to list"));

  const std::string& seen = alice.seen();
  EXPECT_EQ(FirstUnsafeSequence(seen), "");
  for (const std::string& bad :
       {std::string("\x1b]"), std::string("\x1bP"),
        std::string("\x1b"
                    "c"),
        std::string("\x1b[6n"), std::string("\x07"), std::string("\x05")}) {
    EXPECT_EQ(seen.find(bad), std::string::npos);
  }
  EXPECT_NE(seen.find("Subj?]0;TITLE??P1$qm?\\?c?[6n?{FILL:x:4096}"), std::string::npos);
  EXPECT_EQ(seen.find(std::string(200, 'x')), std::string::npos);
  EXPECT_NE(seen.find("Mallory?]0;TITLE"), std::string::npos);
  // No log line carries a raw escape byte.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM logs WHERE instr(message, char(27)) > 0"), 0);
}

TEST_F(BbsHardening, LineWithoutEndIsNeitherKeptNorEchoed) {
  Start();
  Caller c(Addr());
  ASSERT_TRUE(c.Expect("Enter your handle: "));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 64; i++) c.SendRaw(chunk);  // 4 MiB without a line end
  c.Send("");
  ASSERT_TRUE(c.Expect(" is a new handle.", std::chrono::seconds(120)));
  // Echoed up to the handle's bound, then named once in the question.
  size_t xs = 0;
  for (char ch : c.seen()) xs += ch == 'x' ? 1 : 0;
  EXPECT_EQ(xs, 80u);
  EXPECT_NE(c.seen().find(std::string(40, 'x') + " is a new handle."), std::string::npos);
}

TEST_F(BbsHardening, SilentConnectionIsHungUpAndItsNodeFreed) {
  Start("security:\n  login_timeout_seconds: 2\n");
  Caller c(Addr());
  ASSERT_TRUE(c.Expect("Enter your handle: "));
  ASSERT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 1; }));
  ASSERT_TRUE(c.ExpectHangup(std::chrono::seconds(30)));
  EXPECT_NE(c.seen().find("Idle time limit reached; disconnecting."), std::string::npos);
  EXPECT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 0; }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM logs WHERE message = '[telnet] node 1: no input for 2s, "
                "call ended'"),
            1);
}

TEST_F(BbsHardening, CallerWhoStopsReadingIsHungUpSoAnIdleRestartCompletes) {
  // A welcome screen far larger than what the sockets between hold.
  std::string screen;
  for (int i = 0; i < 40000; i++) screen += std::string(70, 'w') + "\r\n";
  Start("security:\n  login_timeout_seconds: 3600\n  write_timeout_seconds: 2\n", screen);
  const int fd = testing::DialTinyWindow(port_);
  ASSERT_GE(fd, 0);
  TcpConn never_reads(fd);
  ASSERT_TRUE(testing::WaitFor([&] {
    return Int("SELECT COUNT(*) FROM logs WHERE message LIKE '[telnet] node 1 connected from %'") ==
           1;
  }));
  // Asked while the caller is online, the restart waits for the node to
  // be free: the hang-up, long before the login time-out.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return Int("SELECT COUNT(*) FROM services WHERE name = 'bbs'") == 1; }));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(db_->Run("UPDATE services SET restart_requested_at = ?, restart_mode = 'idle' "
                       "WHERE name = 'bbs'",
                       now + 1)
                  .ok());
  EXPECT_EQ(bbs_->Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM logs WHERE message = '[telnet] node 1 disconnected'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM logs WHERE message = 'bbs daemon restarting, as asked in "
                "the web admin (idle)'"),
            1);
}

}  // namespace
}  // namespace quorvalis
