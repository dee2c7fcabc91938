/*
 * Checks how netmail messages are stored, listed and marked, by running a Store on a fresh SQLite
 * file for each fixture test. The fixture creates two users; tests send or receive mail through
 * the Store, then rewrite timestamp columns with plain SQL where an order or a kept value has to
 * be provable. Results are compared through the lists a message should or should not appear in.
 * The last two tests need no database and check address syntax and the message id taken from a
 * body.
 */
#include "netmail/netmail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::netmail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NetmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = std::make_unique<Store>(*db_);
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
  }

  // Returns 0 when the insert fails, as googletest's ASSERT macros can't be used in a function
  // that returns a value. Tests also pass 0 as a recipient to mean no local user, so the failed
  // EXPECT here is what tells the two apart.
  std::int64_t AddUser(const std::string& name) {
    auto id = db_->Insert("INSERT INTO users (username, password_hash) VALUES (?, 'x')", name);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  // Sends from alice_ at 21:1/100. The pair of to and to_address decides where the message turns
  // up: a user id puts it in that user's inbox, 0 with an address queues it as outbound, and 0
  // with an empty address leaves it unresolved.
  Message MustSend(std::int64_t to, const std::string& to_address, const std::string& subject,
                   bool crash = false) {
    auto m = store_->Send(alice_, "21:1/100", to, "Someone", to_address, subject, "body", crash);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Text());
    return m.ok() ? *m : Message{};
  }

  // Overwrites the time that Send stamped, so that a test can set up ties and orders that differ
  // from the order of insertion. A failed ASSERT ends this helper but not the test calling it.
  void SetPosted(std::int64_t id, const std::string& at) {
    ASSERT_TRUE(db_->Run("UPDATE netmail_messages SET posted_at = ? WHERE id = ?", at, id).ok());
  }

  static std::vector<std::string> Subjects(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.Subject);
    return out;
  }

  // Members are destroyed in reverse order: the store goes before the database it was built on,
  // and the database before the directory holding its file.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
};

TEST_F(NetmailTest, SendStoresEveryKindOfRow) {
  auto local = store_->Send(alice_, "21:1/100", bob_, "bob", "", "Hi", "line 1\nline 2", false);
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_EQ(local->FromUserID, alice_);
  EXPECT_EQ(local->FromName, "alice");
  EXPECT_EQ(local->FromAddress, "21:1/100");
  EXPECT_EQ(local->ToUserID, bob_);
  EXPECT_EQ(local->ToName, "bob");
  EXPECT_EQ(local->ToAddress, "");
  EXPECT_EQ(local->Body, "line 1\nline 2");
  EXPECT_FALSE(local->IsRead());
  EXPECT_FALSE(local->SentAt.has_value());
  EXPECT_FALSE(local->Crash);
  EXPECT_LT(std::chrono::system_clock::now() - local->PostedAt, std::chrono::minutes(5));

  auto out = store_->Send(alice_, "", 0, "Sysop", "2:5020/1042", "Out", "b", true);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->ToUserID.has_value());
  EXPECT_EQ(out->ToAddress, "2:5020/1042");
  EXPECT_TRUE(out->Crash);
  // A negative recipient id is treated like 0: the message is stored with no recipient instead of
  // being refused.
  auto negative = store_->Send(alice_, "", -3, "Nobody", "", "Lost", "b", false);
  ASSERT_TRUE(negative.ok());
  EXPECT_FALSE(negative->ToUserID.has_value());

  // A sender's new name shows everywhere; the stored from_name stays empty.
  ASSERT_TRUE(db_->Run("UPDATE users SET username = 'alicia' WHERE id = ?", alice_).ok());
  EXPECT_EQ(store_->MessageByID(local->ID)->FromName, "alicia");
  EXPECT_EQ(store_->Inbox(bob_)->at(0).FromName, "alicia");
  EXPECT_EQ(store_->PendingOutbound()->at(0).FromName, "alicia");

  auto missing = store_->MessageByID(999);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
  EXPECT_EQ(missing.error().Text(), "netmail: load 999: sql: no rows in result set");

  auto bad = store_->Send(4242, "", bob_, "bob", "", "x", "y", false);  // no such sender
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("netmail: send: "));
}

TEST_F(NetmailTest, InboxNewestFirstTiesByHigherId) {
  Message a = MustSend(bob_, "", "a");
  Message b = MustSend(bob_, "", "b");
  Message c = MustSend(bob_, "", "c");
  MustSend(alice_, "", "for alice");
  SetPosted(a.ID, "2024-03-01 10:00:00");
  SetPosted(b.ID, "2024-03-01 10:00:00");
  SetPosted(c.ID, "2024-01-01 10:00:00");
  ASSERT_TRUE(store_->MarkRead(c.ID).ok());
  auto inbox = store_->Inbox(bob_);
  ASSERT_TRUE(inbox.ok()) << inbox.error().Text();
  // a and b share a time, so the higher id b comes first; c was sent last but is dated two months
  // earlier, and reading it neither removes nor moves it.
  EXPECT_THAT(Subjects(*inbox), ElementsAre("b", "a", "c"));
  EXPECT_TRUE((*inbox)[2].IsRead());
  EXPECT_THAT(Subjects(*store_->Inbox(alice_)), ElementsAre("for alice"));
  EXPECT_THAT(*store_->Inbox(12345), IsEmpty());
}

// Of the four messages two qualify, having neither a local recipient nor an address to send to.
// The one with an address waits as outbound and the one for bob_ has an owner.
TEST_F(NetmailTest, UnresolvedInboxHoldsOnlyMailForNobody) {
  Message local_nobody = MustSend(0, "", "nobody");
  MustSend(0, "2:5020/1042", "outbound");
  MustSend(bob_, "", "to bob");
  auto received = store_->Receive("Remote Guy", "2:5020/1", 0, "Unknown Person", "", "lost", "b",
                                  *ParseTimestamp("2024-05-05 05:05:05"), false);
  ASSERT_TRUE(received.ok());
  SetPosted(local_nobody.ID, "2024-06-01 00:00:00");

  auto list = store_->UnresolvedInbox(50);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_THAT(Subjects(*list), ElementsAre("nobody", "lost"));
  EXPECT_EQ((*list)[1].FromName, "Remote Guy");
  EXPECT_FALSE((*list)[1].FromUserID.has_value());
  EXPECT_THAT(Subjects(*store_->UnresolvedInbox(1)), ElementsAre("nobody"));
}

TEST_F(NetmailTest, MarkReadOnceAndUnreadCount) {
  Message a = MustSend(bob_, "", "a");
  MustSend(bob_, "", "b");
  MustSend(alice_, "", "c");
  EXPECT_EQ(*store_->UnreadCount(bob_), 2);
  ASSERT_TRUE(store_->MarkRead(a.ID).ok());
  EXPECT_EQ(*store_->UnreadCount(bob_), 1);
  // Moving read_at to 2020 makes a second write visible: if MarkRead set the time again, the value
  // would jump to now. Without this, two calls within the same second could look alike.
  ASSERT_TRUE(
      db_->Run("UPDATE netmail_messages SET read_at = '2020-02-02 02:02:02' WHERE id = ?", a.ID)
          .ok());
  ASSERT_TRUE(store_->MarkRead(a.ID).ok());
  EXPECT_EQ(*store_->UnreadCount(bob_), 1);
  EXPECT_EQ(store_->MessageByID(a.ID)->ReadAt, ParseTimestamp("2020-02-02 02:02:02"));
  EXPECT_TRUE(store_->MarkRead(9999).ok());
}

TEST_F(NetmailTest, DeleteRemovesRowAndPointDeliveries) {
  Message a = MustSend(bob_, "", "a");
  MustSend(bob_, "", "b");
  // The delivery has to be recorded before the delete; otherwise the empty set checked below would
  // prove nothing.
  ASSERT_TRUE(store_->MarkDeliveredToPoint(a.ID, "point.example:24554").ok());
  ASSERT_TRUE(store_->Delete(a.ID).ok());
  EXPECT_TRUE(Is(store_->MessageByID(a.ID).error(), db::ErrNoRows));
  EXPECT_THAT(*store_->DeliveredToPoint("point.example:24554"), IsEmpty());
  EXPECT_TRUE(store_->Delete(a.ID).ok());  // missing: not an error
  EXPECT_THAT(Subjects(*store_->Inbox(bob_)), ElementsAre("b"));
}

TEST_F(NetmailTest, SendSystemIsPendingOutboundAtOnce) {
  auto m = store_->SendSystem("Filefix", "21:1/100", "Point Sysop", "21:1/100.5", "Filefix reply",
                              "You are now linked.", true);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_FALSE(m->FromUserID.has_value());
  EXPECT_EQ(m->FromName, "Filefix");
  EXPECT_EQ(m->FromAddress, "21:1/100");
  EXPECT_FALSE(m->ToUserID.has_value());
  EXPECT_TRUE(m->Crash);
  auto pending = store_->PendingOutbound();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, m->ID);
  EXPECT_EQ((*pending)[0].FromName, "Filefix");
  EXPECT_TRUE((*pending)[0].Crash);
}

// Mail written here goes out in packets: no NUL (a packed message's end) and
// no control byte but TAB, CR and LF in a body; names, address and subject
// stay one line. Mail received from other systems keeps its kludges.
TEST_F(NetmailTest, WrittenMailIsStoredWithoutNULOrControls) {
  // Built by count because a string made from a plain literal would end at its first NUL and come
  // out empty.
  const std::string nul(1, '\0');
  const std::string body = "hi\r\n" + nul + "\x02\x01INTL 1:1/1 2:2/2\n\x1b[31mred\tx";
  // Between the first line break and INTL stand three control bytes, NUL, 0x02 and 0x01, and two
  // question marks come out. The colour sequence from ESC to m vanishes as a whole, while TAB, CR
  // and LF stay.
  const std::string want = "hi\r\n??INTL 1:1/1 2:2/2\nred\tx";
  auto sent =
      store_->Send(alice_, "21:1/100", 0, "Jane" + nul + "\r", "2:250/1\n", "S\x01ub", body, false);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent->ToName, "Jane?");
  EXPECT_EQ(sent->ToAddress, "2:250/1?");
  EXPECT_EQ(sent->Subject, "S?ub");
  EXPECT_EQ(sent->Body, want);
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // split, \x07 and the f of fix would be read as one character.
  auto robot = store_->SendSystem(
      "Area\x07"
      "fix",
      "21:1/100", "Peer\x1b", "2:250/1", "Re:\nx", body, true);
  ASSERT_TRUE(robot.ok()) << robot.error().Text();
  EXPECT_EQ(robot->FromName, "Area?fix");
  EXPECT_EQ(robot->ToName, "Peer?");
  EXPECT_EQ(robot->Subject, "Re:?x");
  EXPECT_EQ(robot->Body, want);
  auto received = store_->Receive("Far", "2:250/1", bob_, "bob", "", "s", "\x01MSGID: 2:250/1 1\nx",
                                  std::chrono::system_clock::now(), false);
  ASSERT_TRUE(received.ok()) << received.error().Text();
  EXPECT_EQ(received->Body, "\x01MSGID: 2:250/1 1\nx");
}

TEST_F(NetmailTest, ReceiveStoresUtcTimeAndRecipient) {
  // A time point is stored as its UTC text.
  auto posted = *ParseTimestamp("2024-07-01 10:30:00");
  auto m =
      store_->Receive("Far Away", "2:5020/1042", bob_, "Bob", "", "Hello", "text", posted, true);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->ToUserID, bob_);
  EXPECT_EQ(m->FromName, "Far Away");
  EXPECT_EQ(m->PostedAt, posted);
  EXPECT_TRUE(m->Crash);
  // Reads the column directly, since comparing PostedAt alone would also pass if writing and
  // reading shifted the time by the same amount.
  std::string stored;
  ASSERT_TRUE(db_->QueryRow(
                     "SELECT posted_at FROM netmail_messages WHERE id = ?",
                     [&](const db::Row& r) { stored = r.Text(0); }, m->ID)
                  .ok());
  EXPECT_EQ(stored, "2024-07-01 10:30:00");
  EXPECT_THAT(Subjects(*store_->Inbox(bob_)), ElementsAre("Hello"));
  // With a local recipient and no address, the message belongs to neither the outbound queue nor
  // the unresolved inbox, even with crash set.
  EXPECT_THAT(*store_->PendingOutbound(), IsEmpty());
  EXPECT_THAT(*store_->UnresolvedInbox(10), IsEmpty());
}

TEST_F(NetmailTest, PendingOutboundOrderAndMarkSent) {
  Message late = MustSend(0, "2:5020/1", "late");
  Message early = MustSend(0, "2:5020/2", "early", true);
  MustSend(bob_, "", "local");
  MustSend(0, "", "unresolved");
  SetPosted(late.ID, "2024-02-01 00:00:00");
  SetPosted(early.ID, "2024-01-01 00:00:00");
  Message tie = MustSend(0, "2:5020/3", "tie");
  SetPosted(tie.ID, "2024-02-01 00:00:00");

  auto pending = store_->PendingOutbound();
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  // Oldest first, the reverse of the inbox, and equal times go by the lower id: early is dated
  // January although sent second, and late was inserted before tie. The local and the unresolved
  // message have no address, so they aren't queued.
  EXPECT_THAT(Subjects(*pending), ElementsAre("early", "late", "tie"));
  EXPECT_TRUE((*pending)[0].Crash);

  ASSERT_TRUE(store_->MarkSent(early.ID).ok());
  EXPECT_THAT(Subjects(*store_->PendingOutbound()), ElementsAre("late", "tie"));
  ASSERT_TRUE(
      db_->Run("UPDATE netmail_messages SET sent_at = '2021-01-01 00:00:00' WHERE id = ?", early.ID)
          .ok());
  ASSERT_TRUE(store_->MarkSent(early.ID).ok());
  EXPECT_EQ(store_->MessageByID(early.ID)->SentAt, ParseTimestamp("2021-01-01 00:00:00"));
}

TEST_F(NetmailTest, PointDeliveriesPerHost) {
  Message a = MustSend(bob_, "", "a");
  Message b = MustSend(bob_, "", "b");
  ASSERT_TRUE(store_->MarkDeliveredToPoint(a.ID, "p1:24554").ok());
  ASSERT_TRUE(store_->MarkDeliveredToPoint(a.ID, "p1:24554").ok());  // again: ignored
  ASSERT_TRUE(store_->MarkDeliveredToPoint(b.ID, "p2:24554").ok());
  EXPECT_EQ(*store_->DeliveredToPoint("p1:24554"), std::set<std::int64_t>{a.ID});
  EXPECT_EQ(*store_->DeliveredToPoint("p2:24554"), std::set<std::int64_t>{b.ID});
  EXPECT_THAT(*store_->DeliveredToPoint("p3:24554"), IsEmpty());
  // Unlike MarkRead and Delete, recording a delivery for an id without a row fails.
  Error err = store_->MarkDeliveredToPoint(9999, "p1:24554");
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.Text(), ::testing::StartsWith("netmail: mark 9999 delivered to p1:24554: "));
}

// The accepted form is zone:net/node with an optional .point, where one sign may precede a number.
// The whole text has to match, so a space, a domain or a second point part spoils it. The last
// case has a zone of twenty digits, more than a 64-bit integer can hold.
TEST(IsFTNAddress, Forms) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"21:1/100", true},
      {"2:5020/1042.1", true},
      {"-1:2/3", true},
      {"+1:2/3.-4", true},
      {"21:1/100.1.2", false},
      {"21:1/", false},
      {"fido:1/2", false},
      {"21:1/100.", false},
      {"21:1/100 ", false},
      {" 21:1/100", false},
      {"21:1/100@fidonet", false},
      {"21:1", false},
      {"21/1:100", false},
      {":1/100", false},
      {"21:/100", false},
      {"", false},
      {"bob", false},
      {"+-1:2/3", false},
      {"1:2/3.", false},
      {"99999999999999999999:1/1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFTNAddress(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvalis::netmail

namespace quorvalis::netmail {
namespace {

// Kludge lines count while they stand before the first line of text. In the first case an INTL
// line is passed over to reach the MSGID; in the second the lower-case name is accepted and the
// spaces and CR around the value are trimmed; in the third the MSGID follows Hi, so the result is
// empty.
TEST(AnsweredMsgID, TheMsgIDAtTheTopOfTheText) {
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"\001INTL 2:5020/2 1:234/5\n\001MSGID: 1:234/5 0000abcd\nHi\n", "1:234/5 0000abcd"},
           {"\001msgid:  2:5/6 1 \r\nHi", "2:5/6 1"},
           {"Hi\n\001MSGID: 2:5/6 1\n", ""},  // in the text: not a kludge of the message
           {"Hi\n", ""},
       }) {
    Message m;
    m.Body = body;
    EXPECT_EQ(AnsweredMsgID(m), want) << body;
  }
}

}  // namespace
}  // namespace quorvalis::netmail
