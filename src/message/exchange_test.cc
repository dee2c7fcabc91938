// The mailer's operations on the message base, the SEEN-BY helpers, and
// concurrent use by several threads and a second process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "message/message.h"
#include "testing/testing.h"

namespace quorvalis::message {
namespace {

using std::chrono::seconds;

// Dereferences the parse result unchecked, so the text must be a valid timestamp such as
// "2024-03-10 12:34:56".
TimePoint At(const char* text) { return *ParseTimestamp(text); }

// Gives each test its own database file in a temporary directory, with a Store working on that
// database. Tests reach the rows through the store and, where they need the raw columns, through
// db_ directly.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Opens the same file again, so rows written earlier are still there. The store goes first
  // because it was built on *db_ and must not outlive it.
  void Reopen() {
    store_.reset();
    db_.reset();
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = std::make_unique<Store>(*db_);
  }

  std::int64_t AddUser(const std::string& name) {
    auto id = db_->Insert("INSERT INTO users (username, password_hash) VALUES (?, 'x')", name);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    // Functions that return a value cannot use ASSERT, so a failure is recorded and 0 is returned.
    return id.value_or(0);
  }

  // Uses the tag as the area's name too. After a recorded failure the caller gets a default Area.
  Area MakeArea(const std::string& tag, const std::string& network) {
    auto a = store_->CreateArea(tag, tag, "", network, 0, 0);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.value_or(Area{});
  }

  std::int64_t Count(const std::string& sql) {
    // Starting from -1 keeps a query that delivered no row from passing as a count of zero.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }

  std::string Text(const std::string& sql) {
    std::string s;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { s = r.Text(0); }).ok()) << sql;
    return s;
  }

  // Members are destroyed in reverse order: the store before its database, and the database before
  // the directory object that holds its file.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(ExchangeTest, EnsureAreaCreatesPendingOnce) {
  auto first = store_->EnsureArea("FSX_BOT", "FSX_BOT", "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->created);
  const Area& a = first->area;
  EXPECT_EQ(a.Tag, "FSX_BOT");
  EXPECT_EQ(a.Name, "FSX_BOT");
  EXPECT_EQ(a.Description, "");
  EXPECT_EQ(a.Network, "");
  EXPECT_TRUE(a.Pending);
  EXPECT_FALSE(a.Hidden);
  EXPECT_EQ(a.MinSLRead, 0);
  EXPECT_EQ(a.MinSLWrite, 0);

  // The tag is matched without regard to letter case, and the name and network given here must not
  // overwrite the stored ones.
  auto again = store_->EnsureArea("fsx_bot", "other name", "fsxNet");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->area.ID, a.ID);
  EXPECT_EQ(again->area.Name, "FSX_BOT");

  // An existing approved area is returned as it is.
  auto general = store_->EnsureArea("GENERAL", "GENERAL", "");
  // This test never creates GENERAL; it is expected to be present in a newly opened database.
  ASSERT_TRUE(general.ok());
  EXPECT_FALSE(general->created);
  EXPECT_FALSE(general->area.Pending);

  // Many threads racing for one new tag: one creates it, all get the same row.
  std::atomic<int> created{0}, failed{0};
  // Zero stands for "no thread has reported yet", which works because a stored area is not
  // expected to have ID 0.
  std::atomic<std::int64_t> id{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      auto r = store_->EnsureArea("RACE", "RACE", "");
      if (!r.ok()) {
        failed++;
        return;
      }
      if (r->created) created++;
      std::int64_t expected = 0;
      // The first thread swaps 0 for its area ID. For a later one the exchange fails and loads the
      // stored ID into expected: if that is 7 and the thread also got 7, nothing is counted, while
      // another ID counts as a failure.
      if (!id.compare_exchange_strong(expected, r->area.ID) && expected != r->area.ID) failed++;
    });
  }
  // Destroying a jthread joins it, so the counters are final before they are read below.
  threads.clear();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  // The row was created as 'RACE', so the lower-case query also relies on the column comparing
  // tags without case.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_areas WHERE tag = 'race'"), 1);
}

TEST_F(ExchangeTest, ReceiveEchoReturnsTheStoredRow) {
  using std::chrono::milliseconds;
  Area a = MakeArea("A", "fsxNet");
  TimePoint when = At("2024-03-10 12:34:56");
  // What comes back is what a fresh read of the row gives, sub-second time included.
  auto fresh = store_->ReceiveEcho(a.ID, "", "Subj2", "Body2", "", when + milliseconds(700));
  ASSERT_TRUE(fresh.ok());
  auto reread = store_->MessageByID(fresh->message.ID);
  ASSERT_TRUE(reread.ok());
  // The 700 ms are the point: if the returned message kept a fraction that the row had lost, or
  // the reverse, the caller would hold a time that no later read gives.
  EXPECT_EQ(fresh->message.PostedAt, reread->PostedAt);
  EXPECT_EQ(fresh->message.FromName, reread->FromName);
  EXPECT_EQ(fresh->message.ToName, reread->ToName);
  EXPECT_EQ(fresh->message.Body, reread->Body);
  EXPECT_EQ(fresh->message.AreaID, reread->AreaID);
  EXPECT_EQ(fresh->message.FromUserID, reread->FromUserID);
}

TEST_F(ExchangeTest, ReceiveEchoDeduplicatesByAreaAndMsgID) {
  Area a = MakeArea("A", "fsxNet");
  Area b = MakeArea("B", "fsxNet");
  TimePoint when = At("2024-03-10 12:34:56");
  auto first = store_->ReceiveEcho(a.ID, "Remote Guy", "Subj", "Body\nSEEN-BY: 1/1\n",
                                   "21:1/100 5f3e2a1b", when);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->created);
  const Message& m = first->message;
  EXPECT_TRUE(m.IsFromRemote());
  EXPECT_EQ(m.FromName, "Remote Guy");
  // ReceiveEcho is given no recipient here, so "All" is filled in by the store.
  EXPECT_EQ(m.ToName, "All");
  EXPECT_EQ(m.MsgID, "21:1/100 5f3e2a1b");
  EXPECT_EQ(m.PostedAt, when);
  // Reads the raw column, because a comparison of time points alone would not show the text format
  // in which the time is stored.
  EXPECT_EQ(Text(Sprintf("SELECT posted_at FROM messages WHERE id = %d", m.ID)),
            "2024-03-10 12:34:56");
  // A received message has no sent time, since it did not start here.
  EXPECT_EQ(Count(Sprintf("SELECT sent_at IS NULL FROM messages WHERE id = %d", m.ID)), 1);

  // Body and time differ from the first copy, so the MSGID alone must decide. The stored body
  // stays as it was.
  auto dup = store_->ReceiveEcho(a.ID, "Remote Guy", "Subj", "a different copy",
                                 "21:1/100 5f3e2a1b", when + seconds(5));
  ASSERT_TRUE(dup.ok()) << dup.error().Text();
  EXPECT_FALSE(dup->created);
  EXPECT_EQ(dup->message.ID, m.ID);
  EXPECT_EQ(dup->message.Body, "Body\nSEEN-BY: 1/1\n");

  // The MSGID identifies a message within one area; the same one in area B is a new message.
  auto other_area =
      store_->ReceiveEcho(b.ID, "Remote Guy", "Subj", "Body", "21:1/100 5f3e2a1b", when);
  ASSERT_TRUE(other_area.ok());
  EXPECT_TRUE(other_area->created);

  // Without MSGID, the same message is known again by what it says.
  for (int i = 0; i < 2; i++) {
    auto no_id = store_->ReceiveEcho(a.ID, "X", "no msgid", "text", "", when);
    ASSERT_TRUE(no_id.ok());
    EXPECT_EQ(no_id->created, i == 0);
  }
  // Two rows remain from four accepted calls on this area: one known by its MSGID and one by its
  // content.
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM messages WHERE area_id = %d", a.ID)), 2);

  // Area 999 does not exist, so the insert breaks the foreign key and the error names the area
  // asked for.
  auto bad = store_->ReceiveEcho(999, "X", "s", "b", "1:1/1 1", when);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "message: receive echo to area 999: FOREIGN KEY constraint failed");
}

TEST(DupeHash, SameMessageWhateverItsControlLines) {
  const TimePoint when = At("2024-03-10 12:34:56");
  // The reference that the cases are compared with; a case with same set must hash to exactly this
  // value.
  const std::string base = EchoDupeHash("Ann", "All", "Hi", when, "Hello\nWorld\n");
  ASSERT_EQ(base.size(), 64u);
  struct Case {
    std::string from, to, subject;
    TimePoint written;
    std::string body;
    bool same;
  };
  // The time counts in whole seconds: 300 ms later gives the same hash, one second later another.
  // The last case moves a letter between sender and recipient, "AnnA" and "ll", which joined would
  // read "AnnAll" just like "Ann" and "All".
  const Case cases[] = {
      // Kludges, SEEN-BY, PATH, CR LF and trailing blank lines are not what it says.
      {"Ann", "All", "Hi", when,
       "\x01PID: X 1\nHello\r\nWorld\n\nSEEN-BY: 1/1 2\n\x01PATH: 1/1\nSEEN-BY: 5020/3\n", true},
      {"Ann", "All", "Hi", when + std::chrono::milliseconds(300), "Hello\nWorld\n", true},
      {"Ann", "All", "Hi", when + seconds(1), "Hello\nWorld\n", false},
      {"Bob", "All", "Hi", when, "Hello\nWorld\n", false},
      {"Ann", "Bob", "Hi", when, "Hello\nWorld\n", false},
      {"Ann", "All", "Ho", when, "Hello\nWorld\n", false},
      {"Ann", "All", "Hi", when, "Hello\nWorld!\n", false},
      // Fields do not run into each other.
      {"AnnA", "ll", "Hi", when, "Hello\nWorld\n", false},
  };
  for (const auto& c : cases) {
    // The comparison of hashes yields a bool, which is checked against same, so one line covers
    // both the equal and the differing cases.
    EXPECT_EQ(EchoDupeHash(c.from, c.to, c.subject, c.written, c.body) == base, c.same)
        << c.from << "|" << c.to << "|" << c.subject << "|" << Quote(c.body);
  }
}

TEST_F(ExchangeTest, EchomailWithoutMsgIDIsADupeByItsHashUntilDeleted) {
  Area a = MakeArea("A", "fsxNet");
  Area b = MakeArea("B", "fsxNet");
  TimePoint when = At("2024-03-10 12:34:56");
  auto first = store_->ReceiveEcho(a.ID, "X", "S", "text\nSEEN-BY: 1/1\n", "", when);
  ASSERT_TRUE(first.ok() && first->created);
  // Through another link: other SEEN-BY and PATH, the same message.
  auto again =
      store_->ReceiveEcho(a.ID, "X", "S", "text\nSEEN-BY: 2/2\n\x01PATH: 2/2\n", "", when);
  ASSERT_TRUE(again.ok());
  // The two copies differ in control lines only, so the second is recognised and the ID of the
  // first comes back.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->message.ID, first->message.ID);
  // The hash is looked up per area, as the MSGID is, so area B takes the same text as new.
  EXPECT_TRUE(store_->ReceiveEcho(b.ID, "X", "S", "text\n", "", when)->created);
  EXPECT_TRUE(store_->ReceiveEcho(a.ID, "X", "S", "other text\n", "", when)->created);
  // The hash goes with the message.
  ASSERT_TRUE(store_->DeleteMessages({first->message.ID}).ok());
  EXPECT_TRUE(store_->ReceiveEcho(a.ID, "X", "S", "text\n", "", when)->created);
  // The lookup uses the index.
  std::string plan;
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index in use. The rows
  // are joined in case the plan has several steps.
  ASSERT_TRUE(db_->Query("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE area_id = 1 AND "
                         "dupe_hash = 'x' AND dupe_hash != ''",
                         [&](const db::Row& r) { plan += r.Text(3); })
                  .ok());
  EXPECT_NE(plan.find("idx_messages_area_dupe_hash"), std::string::npos) << plan;
}

TEST_F(ExchangeTest, PostEchoIsALocalPostWithMsgID) {
  std::int64_t alice = AddUser("alice");
  Area a = MakeArea("A", "fsxNet");
  TimePoint when = At("2024-03-10 08:00:00");
  auto posted = store_->PostEcho(a.ID, alice, "", "From my point", "text", "21:1/999.1 0001", when);
  ASSERT_TRUE(posted.ok()) << posted.error().Text();
  EXPECT_TRUE(posted->created);
  EXPECT_EQ(posted->message.FromUserID, alice);
  // No sender name is passed; it comes from the user's account. The empty recipient becomes "All".
  EXPECT_EQ(posted->message.FromName, "alice");
  EXPECT_EQ(posted->message.ToName, "All");
  EXPECT_EQ(posted->message.MsgID, "21:1/999.1 0001");
  EXPECT_EQ(posted->message.PostedAt, when);
  // Posting also marks the message as read for its author.
  EXPECT_TRUE(store_->ReadMessageIDs(alice, a.ID)->count(posted->message.ID));

  auto to_bob = store_->PostEcho(a.ID, alice, "Bob", "re", "text", "21:1/999.1 0002", when);
  ASSERT_TRUE(to_bob.ok());
  EXPECT_EQ(to_bob->message.ToName, "Bob");

  // A message received earlier with that MSGID wins.
  auto received = store_->ReceiveEcho(a.ID, "Someone", "s", "b", "21:1/999.1 0003", when);
  ASSERT_TRUE(received.ok());
  // The MSGID is already taken by a received message, so the post returns that row and creates
  // nothing.
  auto dup = store_->PostEcho(a.ID, alice, "", "s", "b", "21:1/999.1 0003", when);
  ASSERT_TRUE(dup.ok());
  EXPECT_FALSE(dup->created);
  EXPECT_EQ(dup->message.ID, received->message.ID);
  // Since alice did not write the stored message, the losing post must not mark it read for her.
  EXPECT_FALSE(store_->ReadMessageIDs(alice, a.ID)->count(received->message.ID));

  // The area exists and user 4242 does not, so here the foreign key that fails is the author's,
  // although the text names the area.
  auto bad = store_->PostEcho(a.ID, 4242, "", "s", "b", "x 1", when);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), Sprintf("message: post echo to area %d: FOREIGN KEY constraint "
                                        "failed",
                                        a.ID));
}

TEST_F(ExchangeTest, PendingOutboundEchoAndMarkSent) {
  std::int64_t alice = AddUser("alice");
  // The network is spelt FSXNET here and fsxNet in the query below, so the match must ignore
  // letter case.
  Area fsx = MakeArea("FSX_GEN", "FSXNET");
  Area amiga = MakeArea("AMY_GEN", "Amiga");
  auto general = store_->AreaByTag("general");
  ASSERT_TRUE(general.ok());

  Message p1 = *store_->PostMessage(fsx.ID, alice, "All", "one", "b");
  Message p2 = *store_->PostMessageAs(fsx.ID, alice, "Alias", "All", "two", "b");
  ASSERT_TRUE(store_->PostMessage(amiga.ID, alice, "All", "amiga", "b").ok());
  ASSERT_TRUE(store_->PostMessage(general->ID, alice, "All", "local", "b").ok());
  // Received mail in the same network must not be queued to go out again.
  ASSERT_TRUE(store_
                  ->ReceiveEcho(fsx.ID, "Remote", "remote", "b", "1:1/1 1",
                                At("2024-01-01 "
                                   "00:00:00"))
                  .ok());
  // Moves p2, the later insert, to an earlier date. Now date order and ID order disagree, and the
  // check below can tell which one is used.
  ASSERT_TRUE(
      db_->Run("UPDATE messages SET posted_at = '2020-01-01 00:00:00' WHERE id = ?", p2.ID).ok());

  auto pending = store_->PendingOutboundEcho("fsxNet");
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  // Five messages exist. The Amiga post, the one in GENERAL and the received one must be left out,
  // leaving p1 and p2.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, p2.ID);  // older first
  EXPECT_EQ((*pending)[0].FromName, "Alias");
  EXPECT_EQ((*pending)[0].AreaTag, "FSX_GEN");
  EXPECT_EQ((*pending)[1].ID, p1.ID);
  EXPECT_EQ((*pending)[1].FromName, "alice");
  // An empty network name must select nothing, even with unsent posts waiting.
  EXPECT_TRUE(store_->PendingOutboundEcho("")->empty());

  ASSERT_TRUE(store_->MarkSent(p1.ID).ok());
  auto after = store_->PendingOutboundEcho("FSXNET");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, p2.ID);

  // A second MarkSent keeps the first time.
  ASSERT_TRUE(
      db_->Run("UPDATE messages SET sent_at = '2021-02-03 04:05:06' WHERE id = ?", p1.ID).ok());
  ASSERT_TRUE(store_->MarkSent(p1.ID).ok());
  EXPECT_EQ(Text(Sprintf("SELECT sent_at FROM messages WHERE id = %d", p1.ID)),
            "2021-02-03 04:05:06");
}

TEST_F(ExchangeTest, PointDeliveries) {
  Area a = MakeArea("A", "fsxNet");
  auto m1 = store_->ReceiveEcho(a.ID, "r", "s", "b", "1:1/1 1", At("2024-01-01 00:00:00"));
  auto m2 = store_->ReceiveEcho(a.ID, "r", "s", "b", "1:1/1 2", At("2024-01-01 00:00:00"));
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_TRUE(store_->DeliveredToPoint("point1:24554")->empty());
  ASSERT_TRUE(store_->MarkDeliveredToPoint(m1->message.ID, "point1:24554").ok());
  // Marking the same message for the same point twice is not an error and leaves one entry.
  ASSERT_TRUE(store_->MarkDeliveredToPoint(m1->message.ID, "point1:24554").ok());
  ASSERT_TRUE(store_->MarkDeliveredToPoint(m2->message.ID, "point2:24554").ok());
  // m2 was marked for point2, so it must not show up for point1.
  EXPECT_EQ(*store_->DeliveredToPoint("point1:24554"),
            (std::unordered_set<std::int64_t>{m1->message.ID}));
  // Marking one unknown message fails, unlike the call with a list, which MarkSeenBy below expects
  // to pass over missing IDs.
  Error bad = store_->MarkDeliveredToPoint(99999, "point1:24554");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.Text(),
            "message: mark 99999 delivered to point1:24554: FOREIGN KEY constraint "
            "failed");
}

TEST(SeenBy, NetNodesOfBody) {
  struct Case {
    const char* body;
    std::set<std::string> want;
  };
  // In the first case 1043 takes its net from 5020/1042 and becomes 5020/1043, while 21:1/100 is
  // dropped whole, not shortened to 1/100. In the fourth, 01/02 must not appear as a second
  // spelling beside 1/2.
  const Case cases[] = {
      // 2-D: a bare node belongs to the net before it; zones are not ours.
      {"text\nseen-by: 5020/1042 1043 21:1/100\n", {"5020/1042", "5020/1043"}},
      {"SEEN-BY: 1/2 3/4\r\nPATH: 9/9\r\nSeen-By:10/1\n", {"1/2", "3/4", "10/1"}},
      // Lines anywhere count; a mention inside a line does not.
      {"  SEEN-BY: 7/7\nbody says SEEN-BY: 8/8\n", {"7/7"}},
      {"SEEN-BY: /1 1/ a/b 1/2/3 1/2.1 +1/2 -1/2 01/02", {"1/2"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SeenByNetNodes(c.body), c.want) << Quote(c.body);
}

TEST(SeenBy, AddLine) {
  struct Case {
    const char* body;
    std::vector<std::string> add;
    const char* want;
  };
  // Pairs are sorted as text, so 10/1 comes before 9/1, and a repeated pair is written once. A
  // body without a final newline gets one before the new line, but an empty body yields the bare
  // line with no newline at all. In the fifth case 9/1 is already present and "2:5/6" and "7" are
  // not net/node pairs, so nothing is left to add and the body is unchanged.
  const Case cases[] = {
      {"Hello", {"5020/1042"}, "Hello\nSEEN-BY: 5020/1042\n"},
      {"Hello\nSEEN-BY: 5020/1042\n", {"5020/1042"}, "Hello\nSEEN-BY: 5020/1042\n"},
      {"", {"1/1"}, "SEEN-BY: 1/1"},
      {"Hi\n", {"9/1", "10/1", "9/1"}, "Hi\nSEEN-BY: 10/1 9/1\n"},
      {"Hi\nSEEN-BY: 9/1\n", {"9/1", "2:5/6", "7"}, "Hi\nSEEN-BY: 9/1\n"},
      {"Hi\nSEEN-BY: 9/1\n", {}, "Hi\nSEEN-BY: 9/1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSeenByLine(c.body, c.add), c.want) << Quote(c.body);
  }
}

TEST_F(ExchangeTest, MarkSeenBy) {
  Area a = MakeArea("A", "fsxNet");
  auto m = store_->ReceiveEcho(a.ID, "r", "s", "Text\nSEEN-BY: 1/100\n", "1:1/100 1",
                               At("2024-01-01 00:00:00"));
  ASSERT_TRUE(m.ok());
  std::int64_t id = m->message.ID;
  ASSERT_TRUE(store_->MarkSeenBy(id, "5020/1042").ok());
  ASSERT_TRUE(store_->MarkSeenBy(id, "5020/1042").ok());
  // This pair arrived in the received body itself, so it must not be added a second time.
  ASSERT_TRUE(store_->MarkSeenBy(id, "1/100").ok());
  EXPECT_EQ(store_->MessageByID(id)->Body, "Text\nSEEN-BY: 1/100\nSEEN-BY: 5020/1042\n");

  Error missing = store_->MarkSeenBy(99999, "1/1");
  ASSERT_TRUE(missing.failed());
  // The cause must still be found by Is beneath the context that the text adds in front of it.
  EXPECT_TRUE(Is(missing, db::ErrNoRows));
  EXPECT_EQ(missing.Text(),
            "message: mark 99999 seen-by 1/1: loading body: sql: no rows in "
            "result set");

  // A bundle's worth at once: each body gets the pair once, a message
  // deleted meanwhile is passed over, point deliveries likewise.
  auto other = store_->ReceiveEcho(a.ID, "r", "s", "Other\n", "1:1/100 2", At("2024-01-01 00:00:00"));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(store_->MarkSeenBy({id, 99999, other->message.ID}, "2/3").ok());
  // Repeating the call for a body that already has the pair leaves that body alone.
  ASSERT_TRUE(store_->MarkSeenBy({other->message.ID}, "2/3").ok());
  EXPECT_EQ(store_->MessageByID(id)->Body, "Text\nSEEN-BY: 1/100\nSEEN-BY: 5020/1042\nSEEN-BY: 2/3\n");
  EXPECT_EQ(store_->MessageByID(other->message.ID)->Body, "Other\nSEEN-BY: 2/3\n");
  // The list names id twice and includes a message that does not exist; the result is still one
  // delivery.
  ASSERT_TRUE(store_->MarkDeliveredToPoint({id, 99999, id}, "pt:1").ok());
  EXPECT_EQ(*store_->DeliveredToPoint("pt:1"), (std::unordered_set<std::int64_t>{id}));
}

// Threads of this process and a second process post, receive the same
// MSGIDs, mark one post sent and add SEEN-BY pairs to one message, all at
// once. Every MSGID must end up stored once and created by exactly one
// caller, and no SEEN-BY pair may be lost.
TEST_F(ExchangeTest, ConcurrentThreadsAndProcess) {
  constexpr int kMsgIDs = 60;
  constexpr int kThreads = 3;
  constexpr int kWorkers = kThreads + 1;  // the threads and the child process
  std::int64_t alice = AddUser("alice");
  Area area = MakeArea("FSX_GEN", "fsxNet");
  Message target = *store_->PostMessage(area.ID, alice, "All", "shared", "Shared body\n");
  const std::int64_t area_id = area.ID, author = alice, target_id = target.ID;

  // Each worker w creates pair w/i for each i; PostEcho and ReceiveEcho race
  // for the same MSGIDs. Returns the number of messages it created, or -1.
  auto work = [area_id, author, target_id](Store& store, int w) -> int {
    int created = 0;
    for (int i = 0; i < kMsgIDs; i++) {
      // The MSGID depends on i and not on the worker, so the workers compete for the same 60: i =
      // 10 gives "21:1/100 0000000a" for each of them.
      std::string msgid = Sprintf("21:1/100 %08x", i);
      TimePoint when = At("2024-06-01 00:00:00");
      // For i = 0 workers 0 and 2 receive while 1 and 3 post; for i = 1 the roles swap. Each MSGID
      // is thus tried by both operations.
      auto r = (i + w) % 2 == 0 ? store.ReceiveEcho(area_id, "Remote", "s", "b", msgid, when)
                                : store.PostEcho(area_id, author, "", "s", "b", msgid, when);
      if (!r.ok()) return -1;
      if (r->created) created++;
      // The net is the worker's number plus one, so no two workers add the same pair: worker 0
      // adds 1/0 to 1/59 and the child 4/0 to 4/59. A lost update would show as a gap.
      if (store.MarkSeenBy(target_id, Sprintf("%d/%d", w + 1, i)).failed()) return -1;
      if (store.MarkSent(target_id).failed()) return -1;
      // These posts are given no MSGID, so they add plain inserts to the contention without
      // entering the MSGID counts below.
      if (!store.PostMessage(area_id, author, "All", "local", "b").ok()) return -1;
    }
    return created;
  };

  // The child must start from a clean library state: fork with no database
  // open and no other thread running.
  store_.reset();
  db_.reset();
  // go carries one byte that starts the child; result carries the child's count of created
  // messages back.
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If the child kept this write end open, its read on go would never see end of file should the
    // parent exit early.
    close(go[1]);
    close(result[0]);
    // Stays -1 if the database does not open or the start byte never arrives, so the parent can
    // tell that no work was done.
    int created = -1;
    // Opened before waiting for the start byte, so the time this takes does not delay the child
    // once the race begins.
    auto child_db = db::Open(tmp_.Join("q.sqlite"));
    char c;
    if (read(go[0], &c, 1) == 1 && child_db.ok()) {
      Store child_store(**child_db);
      created = work(child_store, kThreads);
    }
    ssize_t n = write(result[1], &created, sizeof created);
    // _exit skips exit handlers and the destructors of the fixture copied by fork; that teardown
    // belongs to the parent.
    _exit(n == sizeof created ? 0 : 1);
  }
  close(go[0]);
  // With this end closed here, the read on result below returns end of file if the child dies,
  // instead of waiting for ever.
  close(result[1]);
  Reopen();

  std::atomic<int> total_created{0}, failures{0};
  {
    // Declared in an inner block so that leaving it joins the threads before the totals are read.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kThreads; w++) {
      // w is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, w] {
        int n = work(*store_, w);
        if (n < 0) {
          failures++;
        } else {
          total_created += n;
        }
      });
    }
    // Sent while the threads are still in their block, so that the child's work can overlap
    // theirs. The child checks that a byte came, not which one.
    ASSERT_EQ(write(go[1], "g", 1), 1);
  }
  int child_created = -1;
  // Blocks until the child has finished its work and written its count.
  ASSERT_EQ(read(result[0], &child_created, sizeof child_created),
            static_cast<ssize_t>(sizeof child_created));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(go[1]);
  close(result[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(failures.load(), 0);
  // Checked before the sum, where a -1 would distort the total.
  ASSERT_GE(child_created, 0);
  // Each of the 60 MSGIDs must be reported as created once, whether by a thread or by the child. A
  // higher sum would mean two callers both believed they had created the same message.
  EXPECT_EQ(total_created.load() + child_created, kMsgIDs);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE msgid != ''"), kMsgIDs);
  // Equal to the plain count above, which shows that no MSGID is stored twice.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT msgid) FROM messages WHERE msgid != ''"), kMsgIDs);
  // Four workers with 60 posts each make 240.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE subject = 'local'"), kWorkers * kMsgIDs);

  auto body = store_->MessageByID(target_id);
  ASSERT_TRUE(body.ok());
  std::set<std::string> want;
  for (int w = 0; w < kWorkers; w++) {
    for (int i = 0; i < kMsgIDs; i++) want.insert(Sprintf("%d/%d", w + 1, i));
  }
  EXPECT_EQ(SeenByNetNodes(body->Body), want);
  // One line per successful mark: nothing was written twice either.
  EXPECT_EQ(Split(body->Body, "SEEN-BY:").size() - 1, static_cast<size_t>(kWorkers * kMsgIDs));
  EXPECT_EQ(Count(Sprintf("SELECT sent_at IS NOT NULL FROM messages WHERE id = %d", target_id)), 1);
}

}  // namespace
}  // namespace quorvalis::message
