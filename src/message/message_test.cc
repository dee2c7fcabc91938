/*
 * Exercises the message store against a real SQLite file and the display stripper against plain
 * strings. The store tests build users, areas and messages, call one Store operation or a few, and
 * compare what comes back with exact values, order and error texts. Most rows come from Store's
 * own calls, but received mail, chosen timestamps and area flags are written with direct SQL on
 * the same handle, so Store reads them like its own data. A new database already holds a local
 * area named general, which the listings must account for. Foreign keys are enforced, so a user or
 * area has to exist before a post, read mark or selection refers to it.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::message {
namespace {

using std::chrono::seconds;

// Gives every test its own database and Store, so ids, counts and listings never depend on which
// tests ran before. The helpers report failure with EXPECT and return a default value, because
// ASSERT cannot be used in a function that returns something.
class MessageStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs with a null store_.
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = std::make_unique<Store>(*db_);
  }

  // Inserts the account directly, since Store has no call for it. A failed insert returns 0 after
  // the failure has been recorded.
  std::int64_t AddUser(const std::string& name, int level = 10) {
    auto id = db_->Insert(
        "INSERT INTO users (username, password_hash, security_level) VALUES (?, 'x', ?)", name,
        level);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.value_or(0);
  }

  // With the default levels of 0 and an empty network, this is a local area that a caller of level
  // 0 or above can read and write.
  Area MakeArea(const std::string& tag, const std::string& network = "", int min_read = 0,
                int min_write = 0) {
    auto a = store_->CreateArea(tag, "Area " + tag, "about " + tag, network, min_read, min_write);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.value_or(Area{});
  }

  // Goes through PostMessage, so the new message is also marked read for its author; tests that
  // count unread mail rely on that. The body is derived from the subject, so "Hi" gives "body of
  // Hi".
  Message Post(std::int64_t area, std::int64_t user, const std::string& to = "All",
               const std::string& subject = "hello") {
    auto m = store_->PostMessage(area, user, to, subject, "body of " + subject);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.value_or(Message{});
  }

  // Stands in for received mail: from_user_id is left out, which makes IsFromRemote true, and
  // nobody gets a read mark. The row is loaded back through MessageByID so that callers have the
  // same fields Store would give them.
  Message Remote(std::int64_t area, const std::string& to = "All",
                 const std::string& subject = "remote") {
    auto m = db_->Insert(
        "INSERT INTO messages (area_id, from_name, to_name, subject, body) VALUES (?, ?, ?, ?, ?)",
        area, "Far Away", to, subject, "text");
    EXPECT_TRUE(m.ok()) << m.error().Text();
    auto loaded = store_->MessageByID(m.value_or(0));
    EXPECT_TRUE(loaded.ok());
    return loaded.value_or(Message{});
  }

  // Stores the text exactly as given, which lets a test make two messages share a second or use an
  // unusual time format.
  void SetPostedAt(std::int64_t id, const std::string& when) {
    EXPECT_TRUE(db_->Run("UPDATE messages SET posted_at = ? WHERE id = ?", when, id).ok());
  }

  // The column is joined into the statement because a placeholder can bind a value but not a
  // column name; only the area id is bound.
  void SetFlag(std::int64_t area, const std::string& column) {
    // The column name comes from the test itself.
    EXPECT_TRUE(db_->Run("UPDATE message_areas SET " + column + " = 1 WHERE id = ?", area).ok());
  }

  // Keeps the order of the messages, so comparing the result checks the sorting as well as which
  // messages are there.
  static std::vector<std::int64_t> IDs(const std::vector<Message>& msgs) {
    std::vector<std::int64_t> ids;
    for (const auto& m : msgs) ids.push_back(m.ID);
    return ids;
  }

  // The order of these three members matters. They are destroyed from last to first: the Store,
  // which holds a reference to the database, then the database, and last the directory its file
  // lies in.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(MessageStoreTest, CreateAndLoadAreas) {
  auto created = store_->CreateArea("FSX_GEN", "fsxNet General", "chat", "fsxNet", 5, 20);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->Tag, "FSX_GEN");
  EXPECT_EQ(created->Name, "fsxNet General");
  EXPECT_EQ(created->Description, "chat");
  EXPECT_EQ(created->Network, "fsxNet");
  EXPECT_EQ(created->MinSLRead, 5);
  EXPECT_EQ(created->MinSLWrite, 20);
  EXPECT_FALSE(created->Pending);
  EXPECT_FALSE(created->Hidden);
  EXPECT_EQ(created->SortOrder, 0);
  // Taking the absolute difference catches errors both ways: a time shifted by a zone offset of an
  // hour or more would miss the 60-second window whether it landed in the past or the future.
  EXPECT_LT(std::chrono::abs(created->CreatedAt - std::chrono::system_clock::now()), seconds(60));
  // Both limits are inclusive: level 5 reads an area that asks for 5, and 4 does not.
  EXPECT_TRUE(created->CanRead(5));
  EXPECT_FALSE(created->CanRead(4));
  EXPECT_TRUE(created->CanWrite(20));
  EXPECT_FALSE(created->CanWrite(19));

  auto by_tag = store_->AreaByTag("fsx_gen");
  ASSERT_TRUE(by_tag.ok());
  EXPECT_EQ(by_tag->ID, created->ID);

  // Differs from FSX_GEN only in letter case, which is enough to count as taken.
  auto dup = store_->CreateArea("fsx_Gen", "again", "", "", 0, 0);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), ErrTagTaken));
  EXPECT_EQ(dup.error().Text(), "message: area tag already taken");

  EXPECT_TRUE(Is(store_->AreaByID(9999).error(), ErrAreaNotFound));
  EXPECT_TRUE(Is(store_->AreaByTag("nope").error(), ErrAreaNotFound));

  // Pending and hidden areas load like any other.
  SetFlag(created->ID, "pending");
  SetFlag(created->ID, "hidden");
  // CreateArea takes no retention limits, so they are set directly. Two different numbers would
  // show up if the columns were read in the wrong order.
  ASSERT_TRUE(
      db_->Run("UPDATE message_areas SET keep_days = 30, keep_max = 500 WHERE id = ?", created->ID)
          .ok());
  auto again = store_->AreaByID(created->ID);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Pending);
  EXPECT_TRUE(again->Hidden);
  EXPECT_EQ(again->KeepDays, 30);
  EXPECT_EQ(again->KeepMax, 500);
}

TEST_F(MessageStoreTest, ListAreaStatsFiltersAndOrders) {
  // The seeded 'general' area is local and sorts among the local ones.
  MakeArea("zlocal");
  Area sysop = MakeArea("sysop", "", 20);
  // Needs level 100 to write but is still expected in the listing for level 10, because only the
  // read level decides what is listed.
  Area readonly = MakeArea("news", "", 0, 100);
  Area pending = MakeArea("pend", "fsxNet");
  SetFlag(pending.ID, "pending");
  Area hidden = MakeArea("hide", "fsxNet");
  SetFlag(hidden.ID, "hidden");
  Area lower = MakeArea("lower", "fsxNet");
  Area upper = MakeArea("upper", "fsxNet");
  Area other = MakeArea("other", "Amiga");
  // Within a group: sort order first, then the name byte-wise (upper case first).
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET name = 'apple' WHERE id = ?", lower.ID).ok());
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET name = 'Zebra' WHERE id = ?", upper.ID).ok());
  // By name, "Area zlocal" would come after "Area news"; the lower sort order has to win and put
  // it first.
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET sort_order = -1 WHERE tag = 'zlocal'").ok());
  std::int64_t user = AddUser("alice");

  auto tags = [&](int level) {
    auto list = store_->ListAreaStats(level, user);
    EXPECT_TRUE(list.ok()) << list.error().Text();
    std::vector<std::string> out;
    for (const auto& a : list.value_or(std::vector<AreaWithStats>{})) out.push_back(a.Tag);
    return out;
  };
  // Local areas (empty network) first; "Area news" sorts before "General Discussion".
  EXPECT_EQ(tags(10),
            (std::vector<std::string>{"zlocal", "news", "general", "other", "upper", "lower"}));
  // The higher level adds only the sysop area, placed by its name "Area sysop" between "Area news"
  // and "General Discussion". The pending and hidden areas stay out even at level 255.
  EXPECT_EQ(tags(255), (std::vector<std::string>{"zlocal", "news", "sysop", "general", "other",
                                                 "upper", "lower"}));
  (void)sysop;
  (void)readonly;
}

TEST_F(MessageStoreTest, ListAreaStatsCounts) {
  std::int64_t alice = AddUser("alice");
  std::int64_t bob = AddUser("bob");
  Area own = MakeArea("own");
  Area mixed = MakeArea("mixed");
  Post(own.ID, alice);
  Post(own.ID, alice);
  Post(mixed.ID, alice);
  Message to_bob = Post(mixed.ID, bob, "bob");
  Remote(mixed.ID, "alice");
  Message read_remote = Remote(mixed.ID);
  // Removes one of the two remote messages from Alice's new ones, and so has to run before the
  // listing is taken.
  ASSERT_TRUE(store_->MarkMessageRead(alice, read_remote.ID).ok());
  (void)to_bob;

  auto list = store_->ListAreaStats(10, alice);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  auto find = [&](const std::string& tag) {
    auto it = std::find_if(list->begin(), list->end(), [&](auto& a) { return a.Tag == tag; });
    EXPECT_NE(it, list->end());
    // A missing tag yields zero counts instead of reading through the end iterator, so the test
    // can go on after the failure is recorded.
    return it == list->end() ? AreaWithStats{} : *it;
  };
  AreaWithStats o = find("own");
  EXPECT_EQ(o.Total, 2);
  EXPECT_EQ(o.Yours, 2);
  // Zero although the area holds two messages, because posting marked both read for Alice.
  EXPECT_EQ(o.New, 0);
  // Bob's post to someone else and the unread remote message are new; the
  // remote one never counts as Alice's.
  AreaWithStats m = find("mixed");
  // Alice's post, Bob's post and two remote messages make 4. Her own post and the remote one she
  // marked are read, which leaves 4 - 2 = 2 new.
  EXPECT_EQ(m.Total, 4);
  EXPECT_EQ(m.Yours, 1);
  EXPECT_EQ(m.New, 2);
  // An area without messages must still be listed, with zero counts, and not drop out because
  // there is nothing to count.
  AreaWithStats g = find("general");
  EXPECT_EQ(g.Total, 0);
  EXPECT_EQ(g.New, 0);
}

TEST_F(MessageStoreTest, AllAreasAndQueryAreas) {
  Area hidden = MakeArea("hide", "fsxNet", 200);
  SetFlag(hidden.ID, "hidden");
  Area pending = MakeArea("pend", "fsxNet");
  SetFlag(pending.ID, "pending");
  MakeArea("amiga", "Amiga");
  auto all = store_->AllAreas();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  std::vector<std::string> tags;
  for (const auto& a : *all) tags.push_back(a.Tag);
  // The hidden area is here despite its read level of 200, and the pending one is not. The empty
  // network sorts first, then Amiga, then fsxNet.
  EXPECT_EQ(tags, (std::vector<std::string>{"general", "amiga", "hide"}));

  // The columns must be these thirteen in the order of Area's fields. QueryAreas adds no filter of
  // its own, so the pending area comes back too.
  auto some = store_->QueryAreas(
      "SELECT id, tag, name, description, network, min_sl_read, min_sl_write, sort_order, "
      "created_at, pending, hidden, keep_days, keep_max FROM message_areas WHERE network = ? "
      "ORDER BY tag",
      {std::string("fsxNet")});
  ASSERT_TRUE(some.ok()) << some.error().Text();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].Tag, "hide");
  EXPECT_TRUE((*some)[0].Hidden);
  EXPECT_TRUE((*some)[1].Pending);

  auto bad = store_->QueryAreas("SELECT nope FROM message_areas");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the very start, so this fixes the prefix and leaves
  // the database's own wording open.
  EXPECT_EQ(bad.error().Text().rfind("message: list areas: ", 0), 0u) << bad.error().Text();
}

TEST_F(MessageStoreTest, RenameNetwork) {
  MakeArea("a1", "fsxNet Echo Areas");
  MakeArea("a2", "FSXNET ECHO AREAS");
  MakeArea("a3", "fsxNet");
  MakeArea("a4", "Amiga");
  auto n = store_->RenameNetwork("fsxnet echo areas", "fsxNet");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // a1 and a2 match in spite of their different letter case; a3 already carries the new name and
  // is not counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store_->AreaByTag("a2")->Network, "fsxNet");
  EXPECT_EQ(store_->AreaByTag("a4")->Network, "Amiga");
  // The fallback of -1 can never be a real count, so a failed call is not mistaken for the
  // expected 0.
  EXPECT_EQ(store_->RenameNetwork("fsxnet echo areas", "fsxNet").value_or(-1), 0);
  // A case-only change is a rename too, applied once.
  EXPECT_EQ(store_->RenameNetwork("fsxNet", "FSXNet").value_or(-1), 3);
  // The stored FSXNet still matches fsxNet when case is ignored, so 0 shows that rows already
  // spelled exactly like the new name are left out.
  EXPECT_EQ(store_->RenameNetwork("fsxNet", "FSXNet").value_or(-1), 0);
  // The empty name is no network: local areas stay local.
  EXPECT_EQ(store_->RenameNetwork("", "fsxNet").value_or(-1), 0);
  EXPECT_EQ(store_->AreaByTag("general")->Network, "");
}

TEST_F(MessageStoreTest, ReadStateAndMarkAreaRead) {
  std::int64_t alice = AddUser("alice");
  Area a = MakeArea("a");
  Area b = MakeArea("b");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; i++) ids.push_back(Remote(a.ID).ID);
  Message elsewhere = Remote(b.ID);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(store_->MarkMessageRead(alice, ids[i]).ok());
  ASSERT_TRUE(store_->MarkMessageRead(alice, ids[0]).ok());  // twice is harmless
  // A mark in another area, which must not turn up in the read set of area a.
  ASSERT_TRUE(store_->MarkMessageRead(alice, elsewhere.ID).ok());

  auto read = store_->ReadMessageIDs(alice, a.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::unordered_set<std::int64_t>{ids[0], ids[1], ids[2]}));

  auto unread = store_->UnreadMessages(a.ID, alice);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(IDs(*unread), (std::vector<std::int64_t>{ids[3], ids[4], ids[5]}));

  // Three of the six were already read, so only the other three count as newly marked; the repeat
  // below finds nothing left to mark.
  EXPECT_EQ(store_->MarkAreaRead(alice, a.ID).value_or(-1), 3);
  EXPECT_EQ(store_->MarkAreaRead(alice, a.ID).value_or(-1), 0);
  EXPECT_EQ(store_->ReadMessageIDs(alice, a.ID)->size(), 6u);

  // An unknown account gets no marks, and the connection keeps checking
  // foreign keys afterwards (the mark of a missing message below).
  auto nobody = store_->MarkAreaRead(alice + 100, a.ID);
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(Is(nobody.error(), db::ErrConstraint)) << nobody.error().Text();
  EXPECT_EQ(store_->ReadMessageIDs(alice + 100, a.ID)->size(), 0u);

  // The message id does not exist, so the foreign key refuses the mark, and the error text has to
  // name both the message and the user.
  auto bad = store_->MarkMessageRead(alice, 99999);
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.Text(), Sprintf("message: mark message 99999 read for user %d: FOREIGN KEY "
                                "constraint failed",
                                alice));
}

TEST_F(MessageStoreTest, QWKSelection) {
  std::int64_t alice = AddUser("alice");
  std::int64_t bob = AddUser("bob");
  Area a = MakeArea("a");
  Area b = MakeArea("b");
  EXPECT_TRUE(store_->QWKSelectedAreaIDs(alice)->empty());
  // The repeated area is accepted and collapses into one entry instead of failing the call.
  ASSERT_TRUE(store_->SetQWKSelectedAreas(alice, {a.ID, b.ID, a.ID}).ok());
  ASSERT_TRUE(store_->SetQWKSelectedAreas(bob, {b.ID}).ok());
  EXPECT_EQ(*store_->QWKSelectedAreaIDs(alice), (std::set<std::int64_t>{a.ID, b.ID}));

  // An unknown area fails the insert; the whole old selection survives.
  Error err = store_->SetQWKSelectedAreas(alice, {b.ID, 4242});
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.Text(), Sprintf("message: set qwk selected area 4242 for user %d: FOREIGN KEY "
                                "constraint failed",
                                alice));
  // The new list held b but not a, so finding both shows that neither the removal of the old
  // selection nor any part of the new one was kept.
  EXPECT_EQ(*store_->QWKSelectedAreaIDs(alice), (std::set<std::int64_t>{a.ID, b.ID}));

  // An empty list is valid and returns the user to having no explicit selection. Bob's selection
  // is checked afterwards to show that a replacement touches one user only.
  ASSERT_TRUE(store_->SetQWKSelectedAreas(alice, {}).ok());
  EXPECT_TRUE(store_->QWKSelectedAreaIDs(alice)->empty());
  EXPECT_EQ(*store_->QWKSelectedAreaIDs(bob), (std::set<std::int64_t>{b.ID}));
}

TEST_F(MessageStoreTest, PostingAndAuthorNames) {
  std::int64_t alice = AddUser("alice");
  Area a = MakeArea("a");
  Message m = Post(a.ID, alice, "Bob", "Hi");
  EXPECT_EQ(m.AreaID, a.ID);
  EXPECT_EQ(m.FromUserID, alice);
  EXPECT_FALSE(m.IsFromRemote());
  EXPECT_EQ(m.FromName, "alice");
  EXPECT_EQ(m.ToName, "Bob");
  EXPECT_EQ(m.Subject, "Hi");
  EXPECT_EQ(m.Body, "body of Hi");
  EXPECT_EQ(m.MsgID, "");
  EXPECT_LT(std::chrono::abs(m.PostedAt - std::chrono::system_clock::now()), seconds(60));
  // The author never has to read their own post: the read mark is there as soon as PostMessage
  // returns.
  EXPECT_TRUE(store_->ReadMessageIDs(alice, a.ID)->count(m.ID));

  auto as = store_->PostMessageAs(a.ID, alice, "ibbslastcall", "All", "data", "x");
  ASSERT_TRUE(as.ok());
  EXPECT_EQ(as->FromName, "ibbslastcall");

  // A renamed account shows its new name on old posts, not on the named one.
  ASSERT_TRUE(db_->Run("UPDATE users SET username = 'alicia' WHERE id = ?", alice).ok());
  // An ordinary post follows the account's current name, so alice becomes alicia, while a name
  // given to PostMessageAs is stored with the message and stays.
  EXPECT_EQ(store_->MessageByID(m.ID)->FromName, "alicia");
  EXPECT_EQ(store_->MessageByID(as->ID)->FromName, "ibbslastcall");

  Message r = Remote(a.ID);
  EXPECT_TRUE(r.IsFromRemote());
  EXPECT_EQ(r.FromName, "Far Away");

  auto missing = store_->MessageByID(424242);
  ASSERT_FALSE(missing.ok());
  // A missing message is reported with the database's own no-rows kind, unlike a missing area,
  // which has a kind in this module.
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
  EXPECT_EQ(missing.error().Text(), "message: load 424242: sql: no rows in result set");

  // No area 777 exists; the post is refused by the foreign key, and the error names the area.
  auto bad_area = store_->PostMessage(777, alice, "All", "s", "b");
  ASSERT_FALSE(bad_area.ok());
  EXPECT_EQ(bad_area.error().Text(), "message: post to area 777: FOREIGN KEY constraint failed");
}

// Whatever a local author's program sends, no NUL (a packed message's end)
// and no control byte but TAB, CR and LF in a body reach the base, from
// where posts go out in packets; names and subjects stay one line.
TEST_F(MessageStoreTest, PostsAreStoredWithoutNULOrControls) {
  std::int64_t alice = AddUser("alice");
  Area a = MakeArea("a", "fsxNet");
  // Built by length, because a NUL inside a plain string literal would end the text when it is
  // converted to std::string.
  const std::string nul(1, '\0');
  // The literal is split after \x02 because a hex escape takes every hex digit that follows:
  // joined to AREA it would swallow the A and become the single byte 0x2A.
  const std::string body = "hi\t1\r\n" + nul +
                           "\x02"
                           "AREA:FSX_SYSOP\n\x01MSGID: 1:2/3 4\n\x1b[1mx";
  // The NUL disappears, 0x02 and 0x01 each become a question mark, and the colour sequence ESC [1m
  // is removed whole, leaving just the x. TAB, CR and LF stay. With a question mark in front, the
  // MSGID line no longer starts with SOH and so is no kludge line.
  const std::string want_body = "hi\t1\r\n?AREA:FSX_SYSOP\n?MSGID: 1:2/3 4\nx";
  // The three ways of posting get differently damaged names and subjects that must all clean up to
  // the same text, so one check serves them all.
  auto check = [&](const Message& m, const std::string& from) {
    EXPECT_EQ(m.FromName, from);
    EXPECT_EQ(m.ToName, "Bob?");
    EXPECT_EQ(m.Subject, "Hi there?");
    EXPECT_EQ(m.Body, want_body);
  };
  // One-line fields are stricter than the body: the tab in the subject becomes a space, and the
  // line feed after Bob becomes a question mark.
  auto posted = store_->PostMessage(a.ID, alice, "Bob" + nul + "\n", "Hi\tthere\x07", body);
  ASSERT_TRUE(posted.ok()) << posted.error().Text();
  check(*posted, "alice");
  auto as = store_->PostMessageAs(a.ID, alice, "last\x1b]0;t\x07", "Bob\r", "Hi there\x01", body);
  ASSERT_TRUE(as.ok()) << as.error().Text();
  // The sender's name is cleaned as well. Its ESC ] is not cut out like the colour sequence in the
  // body; ESC and the closing BEL each turn into a question mark.
  check(*as, "last?]0;t?");
  auto echo = store_->PostEcho(a.ID, alice, "Bob\x01", "Hi there" + nul + "\n", body,
                               "21:1/999.1 1\r\x01PATH: 1/1", std::chrono::system_clock::now());
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  check(echo->message, "alice");
  // CR and SOH are replaced one for one, so the MSGID stays a single line and cannot bring a PATH
  // kludge of its own.
  EXPECT_EQ(echo->message.MsgID, "21:1/999.1 1??PATH: 1/1");
}

TEST_F(MessageStoreTest, ListMessagesOrdersByTimeThenID) {
  Area a = MakeArea("a");
  Message first = Remote(a.ID);
  Message second = Remote(a.ID);
  Message third = Remote(a.ID);
  Message other_area = Remote(MakeArea("b").ID);
  (void)other_area;
  // The oldest was inserted last; the other two share one second.
  SetPostedAt(first.ID, "2024-05-01 10:00:00");
  SetPostedAt(second.ID, "2024-05-01 10:00:00");
  SetPostedAt(third.ID, "2024-04-01 09:00:00");
  auto list = store_->ListMessages(a.ID);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // The third message is a month older and leads although it has the highest id; the other two
  // share a second, so the lower id goes first.
  EXPECT_EQ(IDs(*list), (std::vector<std::int64_t>{third.ID, first.ID, second.ID}));
  EXPECT_EQ(FormatTimestamp((*list)[0].PostedAt), "2024-04-01 09:00:00");

  // A time bound by another program with fractional seconds and zone still reads.
  SetPostedAt(third.ID, "2024-04-01 09:00:00.123+00:00");
  EXPECT_EQ(FormatTimestamp(store_->MessageByID(third.ID)->PostedAt), "2024-04-01 09:00:00");
}

TEST_F(MessageStoreTest, UnreadToUser) {
  std::int64_t alice = AddUser("Alice");
  std::int64_t bob = AddUser("bob");
  Area open = MakeArea("open");
  Area sysop = MakeArea("sysop", "", 100);
  Area pending = MakeArea("pend");
  SetFlag(pending.ID, "pending");
  Area hidden = MakeArea("hide");
  SetFlag(hidden.ID, "hidden");

  Message remote_to_me = Remote(open.ID, "ALICE");
  // Addressed to another of the names passed below, to show that each name in the list is matched.
  Message by_bob_to_real = Post(open.ID, bob, "alice liddell");
  // Alice wrote this one to herself, so it must be left out even though the recipient matches.
  Message own_to_self = Post(open.ID, alice, "Alice");
  Message to_other = Post(open.ID, bob, "carol");
  Message already_read = Remote(open.ID, "alice");
  ASSERT_TRUE(store_->MarkMessageRead(alice, already_read.ID).ok());
  // These three match by name but lie in areas closed to a caller of level 10: one asks for level
  // 100, one is pending and one is hidden.
  Remote(sysop.ID, "alice");
  Remote(pending.ID, "alice");
  Remote(hidden.ID, "alice");
  SetPostedAt(remote_to_me.ID, "2030-01-01 00:00:00");  // newest, so listed last
  (void)own_to_self;
  (void)to_other;

  // Names are trimmed and compared without regard to case, so " alice " finds ALICE; the empty
  // entry matches nothing.
  auto got = store_->UnreadToUser(alice, 10, {" alice ", "", "Alice Liddell"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(IDs(*got), (std::vector<std::int64_t>{by_bob_to_real.ID, remote_to_me.ID}));

  auto high = store_->UnreadToUser(alice, 100, {"alice"});
  ASSERT_TRUE(high.ok());
  // Level 100 opens the sysop area but not the pending or hidden one. The message to "alice
  // liddell" is missing because the whole name is compared, not its beginning.
  EXPECT_EQ(high->size(), 2u);  // remote_to_me and the sysop-area one

  // Names that are blank after trimming must give an empty result, not a search without a
  // recipient filter.
  auto none = store_->UnreadToUser(alice, 10, {"", "  ", "\t"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(MessageStoreTest, SubjectBodies) {
  std::int64_t sysop = AddUser("sysop", 255);
  Area a = MakeArea("lc");
  Message old = Post(a.ID, sysop, "All", "IBBSLASTCALL-DATA");
  Post(a.ID, sysop, "All", "something else");
  Message mid = Post(a.ID, sysop, "All", "ibbslastcall-data");
  Message newest = Post(a.ID, sysop, "All", "IBBSLASTCALL-DATA");
  Post(MakeArea("other").ID, sysop, "All", "ibbslastcall-data");

  // Three messages in the area match the first subject and none the second. The limit of 2 keeps
  // the two highest ids, newest first, and drops the oldest.
  auto got = store_->SubjectBodies(a.ID, {"IbbsLastCall-Data", "ibbslastcall-config"}, 2);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(IDs(*got), (std::vector<std::int64_t>{newest.ID, mid.ID}));
  EXPECT_EQ((*got)[0].Body, "body of IBBSLASTCALL-DATA");
  EXPECT_EQ((*got)[0].Subject, "IBBSLASTCALL-DATA");
  // With room for 10 the count is still 3, so neither the other subject nor the same subject in
  // another area is included.
  EXPECT_EQ(store_->SubjectBodies(a.ID, {"ibbslastcall-data"}, 10)->size(), 3u);
  // No subjects means no messages, not all of them.
  EXPECT_TRUE(store_->SubjectBodies(a.ID, {}, 10)->empty());
  (void)old;
}

TEST(StripSeenByAndPathForDisplay, Cases) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Stripping works from the end and stops at the first line with real text: a SEEN-BY line
  // followed by "more text" stays. Lines of only spaces or tabs count as blank, but spaces around
  // kept text survive. In the CRLF case the last kept line loses its LF and keeps its CR. A body
  // made only of routing and blank lines becomes empty.
  const Case cases[] = {
      {"Hello\n\nSEEN-BY: 1/1 2/2\n\x01PATH: 1/1\n\n", "Hello"},
      {"Hello\nSEEN-BY: 1/1\nmore text", "Hello\nSEEN-BY: 1/1\nmore text"},
      {"Hello\n\n\n", "Hello"},
      {"line one\r\n--- tear\r\n * Origin: x (1:2/3)\r\nseen-by: 5/6\r\npath: 5/6\r\n",
       "line one\r\n--- tear\r\n * Origin: x (1:2/3)\r"},
      {"SEEN-BY: 1/1\n\n  \nPATH: 1/1\n", ""},
      {"", ""},
      {"no routing at all", "no routing at all"},
      {"  indented  \n \t \n", "  indented  "},
  };
  for (const auto& c : cases) {
    // All cases share this one check, so the body is added to the message to tell which of them
    // failed.
    EXPECT_EQ(StripSeenByAndPathForDisplay(c.body), c.want) << Quote(c.body);
  }
}

}  // namespace
}  // namespace quorvalis::message
