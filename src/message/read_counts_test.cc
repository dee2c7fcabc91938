// The counts behind ListAreaStats (message totals and per-caller read counts,
// kept by the database's triggers) against a brute-force count of the rows,
// after every kind of writer has had its way with the tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "message/message.h"
#include "testing/testing.h"

namespace quorvalis::message {
namespace {

constexpr int kLevel = 10;

// Every visible area as "id:total/yours/new", counted the slow way: one probe
// of the read marks per message.
std::string BruteForce(db::Database& db, std::int64_t user) {
  std::vector<std::string> rows;
  Error err = db.Query(
      "SELECT a.id, "
      "(SELECT COUNT(*) FROM messages m WHERE m.area_id = a.id), "
      "(SELECT COUNT(*) FROM messages m WHERE m.area_id = a.id AND m.from_user_id = ?), "
      "(SELECT COUNT(*) FROM messages m WHERE m.area_id = a.id AND NOT EXISTS "
      "  (SELECT 1 FROM message_reads r WHERE r.user_id = ? AND r.message_id = m.id)) "
      "FROM message_areas a WHERE a.min_sl_read <= ? AND a.pending = 0 AND a.hidden = 0 "
      "ORDER BY a.network, a.sort_order, a.name",
      [&](const db::Row& r) {
        rows.push_back(Sprintf("%d:%d/%d/%d", r.Int(0), r.Int(1), r.Int(2), r.Int(3)));
      },
      user, user, kLevel);
  EXPECT_TRUE(err.ok()) << err.Text();
  return Join(rows, " ");
}

std::string Listed(Store& store, std::int64_t user) {
  auto areas = store.ListAreaStats(kLevel, user);
  EXPECT_TRUE(areas.ok()) << areas.error().Text();
  std::vector<std::string> rows;
  for (const auto& a : areas.value_or(std::vector<AreaWithStats>{})) {
    rows.push_back(Sprintf("%d:%d/%d/%d", a.ID, a.Total, a.Yours, a.New));
  }
  return Join(rows, " ");
}

std::int64_t Count(db::Database& db, const std::string& sql) {
  std::int64_t n = -1;
  Error err = db.QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); });
  EXPECT_TRUE(err.ok()) << sql << ": " << err.Text();
  return n;
}

// Runs a script on a connection of its own, opened without foreign keys, as
// a program that never turns them on would.
Error ExecWithoutForeignKeys(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return Error::New("open " + path);
  }
  sqlite3_busy_timeout(raw, 5000);
  char* msg = nullptr;
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
  Error err = rc == SQLITE_OK ? Error() : Error::New(msg ? msg : "exec");
  sqlite3_free(msg);
  sqlite3_close(raw);
  return err;
}

// Outcomes of racing the other writer (the message just picked was deleted
// meanwhile) rather than faults.
bool LostRace(const Error& err) { return Is(err, db::ErrConstraint) || Is(err, db::ErrNoRows); }

// One writer's share of the churn, in an order fixed by the seed: local posts,
// received echomail, marks of single messages and whole areas, unmarks,
// message deletes and moves between areas (the last three as plain SQL, as
// the web admin and the nightly clean-up write them).
Error Churn(db::Database& db, unsigned seed, int steps, const std::vector<std::int64_t>& authors,
            const std::vector<std::int64_t>& readers, const std::vector<std::int64_t>& areas) {
  Store store(db);
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::int64_t>& v) { return v[rng() % v.size()]; };
  auto some_message = [&]() -> std::int64_t {
    std::int64_t id = 0;
    (void)db.QueryRow(
        "SELECT id FROM messages WHERE id >= ? ORDER BY id LIMIT 1",
        [&](const db::Row& r) { id = r.Int(0); }, 1 + static_cast<std::int64_t>(rng() % 400));
    return id;
  };
  for (int step = 0; step < steps; step++) {
    Error err;
    std::int64_t author = pick(authors), user = pick(readers), area = pick(areas);
    switch (rng() % 8) {
      case 0:
        err = store.PostMessage(area, author, "All", "post", "text").err();
        break;
      case 1:
        err = store
                  .ReceiveEcho(area, "Far Away", "echo", "text", Sprintf("1:2/3 %x-%d", seed, step),
                               std::chrono::system_clock::now())
                  .err();
        break;
      case 2:
      case 3:
        if (std::int64_t id = some_message(); id != 0) err = store.MarkMessageRead(user, id);
        break;
      case 4:
        err = store.MarkAreaRead(user, area).err();
        break;
      case 5:
        err = db.Run(
                    "DELETE FROM message_reads WHERE user_id = ? AND message_id IN "
                    "(SELECT message_id FROM message_reads WHERE user_id = ? "
                    "ORDER BY message_id DESC LIMIT ?)",
                    user, user, 1 + rng() % 4)
                  .err();
        break;
      case 6:
        err = db.Run(
                    "DELETE FROM messages WHERE id IN "
                    "(SELECT id FROM messages WHERE area_id = ? ORDER BY id LIMIT ?)",
                    area, 1 + rng() % 3)
                  .err();
        break;
      case 7:
        err = db.Run(
                    "UPDATE messages SET area_id = ? WHERE id = "
                    "(SELECT id FROM messages WHERE area_id = ? ORDER BY id DESC LIMIT 1)",
                    area, pick(areas))
                  .err();
        break;
    }
    if (err.failed() && !LostRace(err)) return err;
  }
  return {};
}

class ReadCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.Join("q.sqlite");
    auto opened = db::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = std::make_unique<Store>(*db_);
  }

  std::int64_t AddUser(const std::string& name) {
    auto id = db_->Insert("INSERT INTO users (username, password_hash) VALUES (?, 'x')", name);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.value_or(0);
  }

  std::int64_t AddArea(const std::string& tag, const std::string& network = "") {
    auto a = store_->CreateArea(tag, "Area " + tag, "", network, 0, 0);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a ? a->ID : 0;
  }

  void ExpectExact(const std::vector<std::int64_t>& users, const std::string& when) {
    for (std::int64_t u : users) {
      EXPECT_EQ(Listed(*store_, u), BruteForce(*db_, u)) << when << ", user " << u;
    }
    EXPECT_EQ(Count(*db_, "SELECT COUNT(*) FROM message_read_counts WHERE read_count < 0"), 0)
        << when;
  }

  testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(ReadCountsTest, ExactAfterChurnFromTwoProcessesAndEveryKindOfDelete) {
  std::vector<std::int64_t> users = {AddUser("alice"), AddUser("bob"), AddUser("carol")};
  std::int64_t reader = AddUser("reader");  // reads, never posts: can be deleted
  std::vector<std::int64_t> areas = {AddArea("one"), AddArea("two", "fsxNet"),
                                     AddArea("three", "fsxNet"), AddArea("four", "Amiga")};
  std::vector<std::int64_t> readers = users;
  readers.push_back(reader);

  constexpr int kSteps = 600;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second process (the mailer, say) with its own connection.
    auto db = db::Open(path_);
    Error err = db ? Churn(**db, 2, kSteps, users, users, areas) : db.error();
    if (err.failed()) std::fprintf(stderr, "child: %s\n", err.Text().c_str());
    _exit(err.ok() ? 0 : 1);
  }
  Error err = Churn(*db_, 1, kSteps, users, readers, areas);
  EXPECT_TRUE(err.ok()) << err.Text();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(Count(*db_, "SELECT COUNT(*) FROM message_reads"), 0);
  ExpectExact(readers, "after the churn");

  // A hidden area drops out of the listing and of the brute force alike.
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET hidden = 1 WHERE id = ?", areas[3]).ok());
  ExpectExact(readers, "after hiding an area");

  // Marking whole areas read leaves nothing new there.
  for (std::int64_t a : areas) ASSERT_TRUE(store_->MarkAreaRead(users[0], a).ok());
  ExpectExact(readers, "after marking every area read");

  // An area deleted with its messages takes its counts along.
  ASSERT_TRUE(db_->Run("DELETE FROM message_areas WHERE id = ?", areas[1]).ok());
  EXPECT_EQ(
      Count(*db_, Sprintf("SELECT COUNT(*) FROM message_read_counts WHERE area_id = %d", areas[1])),
      0);
  EXPECT_EQ(
      Count(*db_, Sprintf("SELECT COUNT(*) FROM message_area_totals WHERE area_id = %d", areas[1])),
      0);
  ExpectExact(readers, "after deleting an area");

  // A deleted account's counts go with it.
  ASSERT_TRUE(db_->Run("DELETE FROM users WHERE id = ?", reader).ok());
  EXPECT_EQ(
      Count(*db_, Sprintf("SELECT COUNT(*) FROM message_read_counts WHERE user_id = %d", reader)),
      0);

  // A writer without foreign keys deletes messages (their marks stay behind,
  // pointing nowhere) and unmarks others.
  ASSERT_TRUE(
      ExecWithoutForeignKeys(
          path_, Sprintf("DELETE FROM messages WHERE id IN (SELECT message_id FROM message_reads "
                         "WHERE user_id = %d ORDER BY message_id LIMIT 5);"
                         "DELETE FROM message_reads WHERE user_id = %d AND message_id IN "
                         "(SELECT message_id FROM message_reads WHERE user_id = %d "
                         "ORDER BY message_id DESC LIMIT 3);",
                         users[1], users[2], users[2]))
          .ok());
  ASSERT_GT(Count(*db_,
                  "SELECT COUNT(*) FROM message_reads r "
                  "WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = r.message_id)"),
            0);
  ExpectExact(users, "after deletes without foreign keys");
  // The marks left behind later go too, without counting twice.
  ASSERT_TRUE(db_->Run("DELETE FROM message_reads WHERE message_id NOT IN "
                       "(SELECT id FROM messages)")
                  .ok());
  ExpectExact(users, "after removing stray marks");
}

// The layout the previous release created, written with its own statements.
constexpr const char* kPreviousLayout = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  real_name TEXT NOT NULL DEFAULT '',
  security_level INTEGER NOT NULL DEFAULT 10,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_login_at TIMESTAMP,
  total_calls INTEGER NOT NULL DEFAULT 0,
  timezone TEXT NOT NULL DEFAULT '',
  qwk_routing INTEGER NOT NULL DEFAULT 0,
  line_editor INTEGER NOT NULL DEFAULT 0,
  validated INTEGER NOT NULL DEFAULT 1,
  location TEXT NOT NULL DEFAULT ''
);
CREATE TABLE message_areas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tag TEXT NOT NULL COLLATE NOCASE UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  network TEXT NOT NULL DEFAULT '',
  min_sl_read INTEGER NOT NULL DEFAULT 0,
  min_sl_write INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  pending INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  keep_days INTEGER NOT NULL DEFAULT 0,
  keep_max INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  from_user_id INTEGER REFERENCES users(id),
  from_name TEXT NOT NULL DEFAULT '',
  to_name TEXT NOT NULL DEFAULT 'All',
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  msgid TEXT NOT NULL DEFAULT '',
  posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  sent_at TIMESTAMP
);
CREATE INDEX idx_messages_area_posted ON messages(area_id, posted_at);
CREATE UNIQUE INDEX idx_messages_area_msgid ON messages(area_id, msgid) WHERE msgid != '';
CREATE INDEX idx_messages_area_from_user ON messages(area_id, from_user_id);
CREATE INDEX idx_messages_to_name ON messages(to_name COLLATE NOCASE);
CREATE TABLE message_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, message_id)
);
CREATE INDEX idx_message_reads_message ON message_reads(message_id);

INSERT INTO users (id, username, password_hash) VALUES (1, 'alice', 'x'), (2, 'bob', 'x'),
  (3, 'carol', 'x');
INSERT INTO message_areas (id, tag, name, network, hidden) VALUES
  (1, 'general', 'General Discussion', '', 0), (2, 'fsx_gen', 'fsxNet General', 'fsxNet', 0),
  (3, 'amiga', 'Amiga', 'Amiga', 0), (4, 'secret', 'Secret', '', 1), (5, 'empty', 'Empty', '', 0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
INSERT INTO messages (id, area_id, from_user_id, from_name, subject, body)
  SELECT i, 1 + i % 4, CASE WHEN i % 3 = 0 THEN 1 + i % 2 END,
         CASE WHEN i % 3 = 0 THEN '' ELSE 'Far Away' END, 's', 'b' FROM n;
INSERT INTO message_reads (user_id, message_id) SELECT 1, id FROM messages WHERE id % 2 = 0;
INSERT INTO message_reads (user_id, message_id) SELECT 2, id FROM messages WHERE id % 5 != 0;
INSERT INTO message_reads (user_id, message_id) VALUES (3, 7);
-- A mark whose message was deleted by a writer without foreign keys.
INSERT INTO message_reads (user_id, message_id) VALUES (1, 61), (2, 61);
)sql";

std::string AllMarks(db::Database& db) {
  std::vector<std::string> marks;
  Error err =
      db.Query("SELECT user_id, message_id FROM message_reads ORDER BY 1, 2",
               [&](const db::Row& r) { marks.push_back(Sprintf("%d/%d", r.Int(0), r.Int(1))); });
  EXPECT_TRUE(err.ok()) << err.Text();
  return Join(marks, " ");
}

TEST(ReadCountsUpgrade, KeepsEveryMarkAndCountsAsBefore) {
  testing::TempDir tmp;
  std::string path = tmp.Join("previous.sqlite");
  ASSERT_TRUE(ExecWithoutForeignKeys(path, kPreviousLayout).ok());

  std::string marks_before, counts_before[3];
  for (int pass = 0; pass < 2; pass++) {
    auto db = db::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    Store store(**db);
    if (pass == 0) marks_before = AllMarks(**db);
    EXPECT_EQ(AllMarks(**db), marks_before) << "pass " << pass;
    for (std::int64_t user = 1; user <= 3; user++) {
      std::string listed = Listed(store, user);
      EXPECT_EQ(listed, BruteForce(**db, user)) << "pass " << pass << ", user " << user;
      if (pass == 0) counts_before[user - 1] = listed;
      EXPECT_EQ(listed, counts_before[user - 1]) << "opening again changed the counts";
    }
  }
  auto db = db::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM message_reads"), 30 + 48 + 1 + 2);
  // The marks now live in a table keyed by (user, message), still found by
  // message when one is deleted, with the counts following.
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_reads' AND "
                        "sql LIKE '%WITHOUT ROWID%'"),
            1);
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                        "tbl_name = 'message_reads' AND name = 'idx_message_reads_message'"),
            1);
  ASSERT_TRUE((*db)->Run("DELETE FROM messages WHERE id = 2").ok());
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM message_reads WHERE message_id = 2"), 0);
  Store store(**db);
  for (std::int64_t user = 1; user <= 3; user++) {
    EXPECT_EQ(Listed(store, user), BruteForce(**db, user)) << "after a delete, user " << user;
  }
  // Worked out by hand for alice: local areas first ("Empty", then "General
  // Discussion"), then the networks; she wrote every twelfth message from 12
  // on in general and from 6 on in amiga, and read the even ones; the stray
  // mark of message 61 counts nowhere.
  EXPECT_EQ(counts_before[0], "5:0/0/0 1:15/5/0 3:15/5/0 2:15/0/15");
}

}  // namespace
}  // namespace quorvalis::message
