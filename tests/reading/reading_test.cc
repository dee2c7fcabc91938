// Reading and writing over Telnet against the running bbs on a 24-row,
// 80-column terminal: the area lightbar, the message list and reader,
// posting and replying, netmail to another system and the login summary.
#include <gtest/gtest.h>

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

// The escape sequence a terminal sends for the cursor-down key.
const std::string kDown = "\x1b[B";
using testing::kLightbarHint;
using testing::LastScreen;

// Each search resumes two characters past the last match, so breaks never overlap. A full 24-row
// screen gives 23, because its last row ends without a break; one more would scroll the top row
// away.
int CountCRLF(std::string_view s) {
  int n = 0;
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 2)) n++;
  return n;
}

class Reading : public testing::BoardTest {
 protected:
  // With approval switched off, a freshly registered caller gets a prompt without a sysop stepping
  // in first.
  void Start() { StartBoard({.extra = "security:\n  approve_new_users: false\n"}); }
};

// One continuous story: the later counts, NEW marks and summary lines depend on the posts and
// reads made earlier, so the steps can't be reordered.
TEST_F(Reading, LightbarPostReplyAndSummary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Beside the seeded local area: ten more local ones and ten of one network.
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(db_->Run("INSERT INTO message_areas (tag, name) VALUES (?, ?)",
                         Sprintf("local%d", i), Sprintf("Local %02d", i))
                    .ok());
    ASSERT_TRUE(db_->Run("INSERT INTO message_areas (tag, name, network) VALUES (?, ?, 'fsxNet')",
                         Sprintf("fsx%d", i), Sprintf("Fsx %02d", i))
                    .ok());
  }

  Caller alice(Addr());
  Register(alice, "alice");
  ASSERT_TRUE(alice.Expect("alice> "));
  EXPECT_EQ(alice.seen().find("New since your last call"), std::string::npos);
  alice.Send("M");
  ASSERT_TRUE(alice.Expect("alice> "));
  alice.Send("A");
  ASSERT_TRUE(alice.Expect(kLightbarHint));
  // The marker begins with the blank top row, so that row's break is part of the count.
  std::string screen = LastScreen(alice.seen(), "\x1b[0m\r\n\x1b[1;36mMessage Areas");
  // 24 lines: blank, title, heading, rule, 17 rows, blank, status, hint.
  EXPECT_EQ(CountCRLF(screen), 23) << screen;
  // Black on white marks the selected row; the bar starts on the first area.
  EXPECT_NE(screen.find("\x1b[47m\x1b[30mGeneral Discussion"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1;35m-- fsxNet ---"), std::string::npos);
  // The network heading takes a row too: 1 seeded area + 10 local + 1 heading + 10 fsxNet = 22.
  EXPECT_NE(screen.find("-- 1-17 of 22 --"), std::string::npos);
  for (int i = 0; i < 17; i++) {
    alice.SendRaw(kDown);
    // The hint is the bottom row, so waiting for it means the redraw has arrived before the next
    // key goes out.
    ASSERT_TRUE(alice.Expect(kLightbarHint));
  }
  screen = LastScreen(alice.seen(), "\x1b[0m\r\n\x1b[1;36mMessage Areas");
  EXPECT_EQ(CountCRLF(screen), 23);
  // The bar skips the heading. Ten moves reach Local 09 on row 11, the eleventh lands on Fsx 00 on
  // row 13, and the seventeenth on Fsx 06 on row 19. To show row 19 the 17-row window scrolls by
  // two, to 3-19.
  EXPECT_NE(screen.find("-- 3-19 of 22 --"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[47m\x1b[30mFsx 06"), std::string::npos);
  alice.SendRaw("q");
  ASSERT_TRUE(alice.Expect("alice> "));

  // A post of twenty lines in the first area.
  alice.Send("A");
  ASSERT_TRUE(alice.Expect(kLightbarHint));
  alice.SendRaw("\r");
  ASSERT_TRUE(alice.Expect("(no messages yet)"));
  ASSERT_TRUE(alice.Expect("[P] Post   [Q] Back"));
  alice.SendRaw("p");
  ASSERT_TRUE(alice.Expect("Post to General Discussion"));
  ASSERT_TRUE(alice.Expect("Subject: "));
  alice.Send("Hello world");
  for (int i = 1; i <= 20; i++) {
    ASSERT_TRUE(alice.Expect(Sprintf("%3d: ", i)));
    alice.Send(Sprintf("Line %d", i));
  }
  alice.Send("/s");
  ASSERT_TRUE(alice.Expect("Message posted."));
  ASSERT_TRUE(alice.Expect("[Up/Down] Move   [Enter] Read   [P] Post   [Q] Back"));
  alice.SendRaw("q");
  // Her own post is not new for her: total 1, new 0, yours 1.
  ASSERT_TRUE(alice.Expect(kLightbarHint));
  screen = LastScreen(alice.seen(), "\x1b[0m\r\n\x1b[1;36mMessage Areas");
  // The name is padded to 58 columns (18 + 40), followed by three right-aligned counts of 7
  // columns each, 79 in all.
  EXPECT_NE(screen.find("General Discussion" + std::string(40, ' ') + "      1      0      1"),
            std::string::npos)
      << screen;
  alice.SendRaw("q");
  ASSERT_TRUE(alice.Expect("alice> "));

  // Bob sees the post as new, opens it (15 body lines) and replies.
  Caller bob(Addr());
  Register(bob, "bob");
  ASSERT_TRUE(bob.Expect("New since your last call"));
  ASSERT_TRUE(bob.Expect("1 message in 1 area"));
  ASSERT_TRUE(bob.Expect("[R] Read new  [Enter] Main menu"));
  // Enter leaves the summary without opening the post, so it must still be marked NEW in the list
  // below.
  bob.SendRaw("\r");
  ASSERT_TRUE(bob.Expect("bob> "));
  bob.Send("M");
  ASSERT_TRUE(bob.Expect("bob> "));
  bob.Send("A");
  ASSERT_TRUE(bob.Expect(kLightbarHint));
  bob.SendRaw("\r");
  ASSERT_TRUE(bob.Expect("\x1b[47m\x1b[30mNEW Hello world"));
  ASSERT_TRUE(bob.Expect("[Q] Back"));
  // Listing a message doesn't count as reading it; the same query gives 1 once the reader has
  // opened it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_reads r JOIN users u ON u.id = r.user_id "
                "WHERE u.username = 'bob'"),
            0);
  bob.SendRaw("\r");
  ASSERT_TRUE(bob.Expect("[R] Reply  [Q] Back to list\x1b[0m"));
  screen = LastScreen(bob.seen(), "\x1b[0m\r\n\x1b[1;36mGeneral Discussion");
  EXPECT_EQ(CountCRLF(screen), 23) << screen;
  EXPECT_NE(screen.find("\x1b[0mLine 15\r\n\x1b[0m\r\n\x1b[1;37m-- line 1-15 of 20 --"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Line 16"), std::string::npos);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_reads r JOIN users u ON u.id = r.user_id "
                "WHERE u.username = 'bob'"),
            1);
  bob.SendRaw("r");
  ASSERT_TRUE(bob.Expect("Subject: \x1b[0mRe: Hello world"));
  ASSERT_TRUE(bob.Expect(" 24: "));
  bob.Send("I agree.");
  ASSERT_TRUE(bob.Expect(" 25: "));
  bob.Send("/S");
  ASSERT_TRUE(bob.Expect("Reply posted."));
  ASSERT_TRUE(bob.Expect("[Q] Back to list"));
  // The reply goes to the author of the post by name, which puts it under "To you" at her next
  // login.
  EXPECT_EQ(Text("SELECT to_name FROM messages WHERE subject = 'Re: Hello world'"), "alice");
  std::string quoted = " -=> alice wrote to All <=-\n\n";
  for (int i = 1; i <= 20; i++) quoted += Sprintf(" Al> Line %d\n", i);
  EXPECT_EQ(Text("SELECT body FROM messages WHERE subject = 'Re: Hello world'"),
            quoted + "\nI agree.");
  bob.SendRaw("q");
  // Four spaces now stand where "NEW " was, as the message has been read.
  ASSERT_TRUE(bob.Expect("\x1b[47m\x1b[30m    Hello world"));
  bob.Hangup();

  // Alice's next login: the reply is new and addressed to her.
  alice.Send("G");
  ASSERT_TRUE(alice.ExpectHangup());
  Caller again(Addr());
  Login(again, "alice");
  ASSERT_TRUE(again.Expect("New since your last call"));
  ASSERT_TRUE(again.Expect("  To you        \x1b[1;33m1 message\x1b[0m"));
  // The [T] choice comes with the "To you" line; Bob's summary, with nothing addressed to him,
  // went from [R] straight to [Enter].
  ASSERT_TRUE(again.Expect("[R] Read new  [T] To you  [Enter] Main menu"));
  again.SendRaw("t");
  ASSERT_TRUE(again.Expect("Re: Hello world"));
  ASSERT_TRUE(again.Expect("[N] Next  [P] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Stop"));
  again.SendRaw("q");
  ASSERT_TRUE(again.Expect("alice> "));
}

TEST_F(Reading, NetmailToAnFTNAddressIsQueued) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller c(Addr());
  Register(c, "carol");
  ASSERT_TRUE(c.Expect("carol> "));
  c.Send("E");
  ASSERT_TRUE(c.Expect("(no netmail yet)"));
  ASSERT_TRUE(c.Expect("[C] Compose   [Q] Back"));
  c.SendRaw("c");
  ASSERT_TRUE(c.Expect("To (username or FTN address zone:net/node.point): "));
  c.Send("21:1/100");
  // An FTN address names a system rather than a person, so the recipient's name is asked for
  // separately.
  ASSERT_TRUE(c.Expect("Recipient name: "));
  c.Send("Far Sysop");
  ASSERT_TRUE(c.Expect("Crash priority (immediate delivery)? [y/N]: "));
  // The answer is taken despite the capital and the surrounding spaces; the query at the end
  // checks for crash = 1.
  c.Send(" Y ");
  ASSERT_TRUE(c.Expect("Subject: "));
  c.Send("Ping");
  ASSERT_TRUE(c.Expect("  1: "));
  c.Send("Are you there?");
  c.Send("/s");
  ASSERT_TRUE(
      c.Expect("Netmail queued for Far Sysop at 21:1/100 -- no BinkP mailer is "
               "configured yet, so it will be delivered once one is set up."));
  // The list stays empty for the sender, although the message is stored.
  ASSERT_TRUE(c.Expect("(no netmail yet)"));
  c.SendRaw("q");
  ASSERT_TRUE(c.Expect("carol> "));
  // A NULL to_user_id means no local user is the recipient, and a NULL sent_at that the message is
  // still waiting to go out. The closing "/s" must not end up in the body.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM netmail_messages WHERE to_address = '21:1/100' AND "
                "to_name = 'Far Sysop' AND to_user_id IS NULL AND crash = 1 AND "
                "sent_at IS NULL AND subject = 'Ping' AND body = 'Are you there?'"),
            1);
}

}  // namespace
}  // namespace quorvalis
