/*
 * Runs the database layer against real SQLite files, each test in a temporary directory of its
 * own. Small helpers turn the catalogue, a table's columns or a single number into values that can
 * be compared, and the tests open a path, change it, often close it in an inner scope and open it
 * again. Old or half-upgraded layouts are written with ExecRaw first, so that the following Open
 * has to bring them up to date. The tests with several processes fork before the parent holds a
 * connection, and the child leaves through _exit. The last tests cover reading columns into typed
 * variables and the errors of transactions.
 */
#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "testing/raw_db.h"
#include "testing/testing.h"

namespace quorvalis::db {
namespace {

// Sorting by type and name makes two dumps comparable whatever order the objects were created in.
// Only the catalogue is read, so added or deleted rows make no difference to the result.
std::string Dump(Database& db) {
  std::string out;
  EXPECT_TRUE(db.Query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name",
                       [&](const Row& r) { out += r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + "\n"; })
                  .ok());
  return out;
}

std::set<std::string> Columns(Database& db, const std::string& table) {
  std::set<std::string> cols;
  EXPECT_TRUE(db.Query(Sprintf("PRAGMA table_info(%s)", table),
                       [&](const Row& r) { cols.insert(r.Text(1)); })
                  .ok());
  return cols;
}

std::int64_t Count(Database& db, const std::string& sql) {
  std::int64_t n = -1;
  EXPECT_TRUE(db.QueryRow(sql, [&](const Row& r) { n = r.Int(0); }).ok()) << sql;
  return n;
}

TEST(Open, FreshDatabaseInNewDirectory) {
  testing::TempDir tmp;
  // Neither a nor a/b exists yet, so Open has to create both levels before SQLite can create the
  // file.
  std::string path = tmp.Join("a/b/quorvalis.sqlite");
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("a/b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must let the owner
  // in and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto& d = **db;
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM message_areas WHERE tag = 'general' AND name = "
                     "'General Discussion'"),
            1);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM file_areas WHERE tag = 'general' AND name = 'General "
                     "Files'"),
            1);
  std::string mode;
  ASSERT_TRUE(d.QueryRow("PRAGMA journal_mode", [&](const Row& r) { mode = r.Text(0); }).ok());
  EXPECT_EQ(mode, "wal");
  // SQLite keeps this setting per connection, not in the file, so it has to be on in the
  // connection that Open returned. The cascades tested further down depend on it.
  EXPECT_EQ(Count(d, "PRAGMA foreign_keys"), 1);
  // 8 MiB: 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(Count(d, "PRAGMA journal_size_limit"), 8388608);
  const char* tables[] = {
      "users", "message_areas", "messages", "message_reads", "qwk_area_selections", "file_areas",
      "files", "file_reads", "netmail_messages", "binkp_uplink_polls", "sessions", "logs",
      "echo_subscriptions", "file_echo_subscriptions", "echo_area_grants", "file_area_grants",
      "inbound_archive", "binkp_sessions", "services", "echo_point_deliveries",
      "netmail_point_deliveries", "maintenance_runs", "push_subscriptions", "push_state",
      "login_failures", "ip_lockouts", "ip_rules", "chat_lines", "chat_presence", "oneliners",
      "nodelist_entries", "nodelist_imports"};
  for (const char* t : tables) {
    EXPECT_EQ(Count(d, Sprintf("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='%s'", t)), 1) << t;
  }
  for (const char* idx : {"idx_users_security_level", "idx_messages_area_posted",
                          "idx_messages_area_msgid", "idx_files_area_uploaded",
                          "idx_netmail_to_user_posted", "idx_inbound_archive_received_at",
                          "idx_binkp_sessions_started_at", "idx_login_failures_ip_at",
                          "idx_chat_lines_room_id", "idx_nodelist_address"}) {
    EXPECT_EQ(Count(d, Sprintf("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='%s'", idx)), 1) << idx;
  }
  // The table text in schema.cc has timezone and qwk_routing but not validated, location,
  // line_editor or charset. Finding those four here shows that a fresh file goes through the
  // added-column step too; replaces and keep_max below show the same for their tables.
  auto users = Columns(d, "users");
  for (const char* c :
       {"validated", "location", "line_editor", "timezone", "qwk_routing", "charset"}) {
    EXPECT_TRUE(users.count(c)) << c;
  }
  EXPECT_TRUE(Columns(d, "files").count("replaces"));
  EXPECT_TRUE(Columns(d, "message_areas").count("keep_max"));
}

TEST(Open, SecondOpenChangesNothingAndSeedsReturn) {
  testing::TempDir tmp;
  std::string path = tmp.Join("q.sqlite");
  std::string first;
  std::int64_t old_id = 0;
  {
    // The inner scope closes this connection before the second Open, which therefore starts from
    // the file alone.
    auto db = Open(path);
    ASSERT_TRUE(db.ok());
    first = Dump(**db);
    old_id = Count(**db, "SELECT id FROM message_areas WHERE tag = 'general'");
    // Removing the seeded area gives the second Open something to put back. It leaves the dump as
    // it was, since that holds no rows.
    ASSERT_TRUE((*db)->Run("DELETE FROM message_areas WHERE tag = ?", "general").ok());
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Dump(**db), first);
  std::int64_t new_id = Count(**db, "SELECT id FROM message_areas WHERE tag = 'general'");
  // The id column is AUTOINCREMENT, which does not hand out a used id again: if the area had id 1,
  // the row seeded anew gets a higher one.
  EXPECT_NE(new_id, old_id);
  // Needed beside the check above, because the -1 of a failed Count would also differ from old_id.
  EXPECT_GT(new_id, 0);
}

TEST(Open, ConstraintsOnMsgidAndUsername) {
  testing::TempDir tmp;
  auto db = Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  auto& d = **db;
  ASSERT_TRUE(d.Run("INSERT INTO message_areas (tag, name) VALUES ('other', 'Other')").ok());
  // The area is looked up by tag, so the same statement can put one msgid into two areas.
  const char* ins = "INSERT INTO messages (area_id, subject, body, msgid) VALUES ((SELECT id FROM message_areas WHERE tag = ?), 's', 'b', ?)";
  EXPECT_TRUE(d.Run(ins, "general", "").ok());
  // An empty msgid may repeat within an area; uniqueness holds only for messages that carry one.
  EXPECT_TRUE(d.Run(ins, "general", "").ok());
  EXPECT_TRUE(d.Run(ins, "general", "21:3/100 5f3e2a1b").ok());
  auto dup = d.Run(ins, "general", "21:3/100 5f3e2a1b");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), ErrConstraint));
  // The msgid just refused in general is accepted here, so the constraint covers area and msgid
  // together.
  EXPECT_TRUE(d.Run(ins, "other", "21:3/100 5f3e2a1b").ok());
  EXPECT_TRUE(d.Run("INSERT INTO users (username, password_hash) VALUES ('Alice', 'x')").ok());
  // The username column compares without regard to letter case, so aLICE collides with Alice.
  auto same = d.Run("INSERT INTO users (username, password_hash) VALUES ('aLICE', 'y')");
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(Is(same.error(), ErrConstraint));
}

using testing::kOldLayout;

TEST(Open, UpgradesTheOldLayoutKeepingRows) {
  testing::TempDir tmp;
  std::string path = tmp.Join("old.sqlite");
  // Writes the old tables and rows without going through Open, so the Open below is the first to
  // see them.
  ASSERT_TRUE(testing::ExecRaw(path, kOldLayout).ok());
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto& d = **db;

  std::string got;
  // %q prints an empty from_name or msgid as a visible pair of quotes, and the last column is 1
  // when sent_at is NULL. The upgrade must thus keep ids, texts and times and fill the new columns
  // with their defaults.
  ASSERT_TRUE(d.Query("SELECT id, area_id, from_user_id, to_name, subject, body, posted_at, "
                      "from_name, msgid, sent_at IS NULL FROM messages ORDER BY id",
                      [&](const Row& r) {
                        got += Sprintf("%d|%d|%d|%s|%s|%s|%s|%q|%q|%d\n", r.Int(0), r.Int(1),
                                       r.Int(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                                       r.Text(7), r.Text(8), r.Int(9));
                      })
                  .ok());
  EXPECT_EQ(got,
            "41|7|1|bob|hello|line one|2020-01-02 03:04:05|\"\"|\"\"|1\n"
            "42|7|2|All|again|line two|2020-01-03 03:04:05|\"\"|\"\"|1\n");
  for (const char* idx : {"idx_messages_area_msgid", "idx_messages_area_from_user",
                          "idx_messages_to_name", "idx_message_reads_message"}) {
    EXPECT_EQ(Count(d, Sprintf("SELECT COUNT(*) FROM sqlite_master WHERE name = '%s'", idx)), 1) << idx;
  }
  // Authors may now be absent (received mail).
  EXPECT_TRUE(d.Run("INSERT INTO messages (area_id, from_name, subject, body, msgid) VALUES (7, 'Remote', 's', 'b', '1:2/3 abc')").ok());

  // All conditions sit in one WHERE, so the count is 1 only if the row kept its id and every value
  // named here, the two added columns being empty.
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM files WHERE id = 9 AND filename = 'game.zip' AND "
                     "uploaded_by = 2 AND download_count = 5 AND size_bytes = 1234 AND "
                     "uploaded_at = '2020-02-02 00:00:00' AND seen_by = '' AND replaces = ''"),
            1);
  // No uploaded_by is given, so this insert succeeds only if the rebuilt table lets that column be
  // NULL. The netmail insert below does the same for from_user_id.
  EXPECT_TRUE(d.Run("INSERT INTO files (area_id, filename, size_bytes, storage_path, uploaded_by_name) VALUES (3, 'tic.zip', 1, 'p', 'Hub')").ok());
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM netmail_messages WHERE id = 5 AND from_user_id = 1 AND "
                     "to_user_id = 2 AND body = 'secret text' AND read_at = '2020-03-04 00:00:00' "
                     "AND crash = 0 AND sent_at IS NULL AND from_name = ''"),
            1);
  EXPECT_TRUE(d.Run("INSERT INTO netmail_messages (from_name, to_name, subject, body) VALUES ('Remote', 'bob', 's', 'b')").ok());
  EXPECT_EQ(Count(d, "SELECT validated FROM users WHERE id = 2"), 1);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM users WHERE charset = 'auto'"), 2);

  // References in other tables still name messages, and cascades work.
  for (const char* t : {"message_reads", "echo_point_deliveries", "netmail_point_deliveries"}) {
    std::string sql;
    // Renaming a table in SQLite can rewrite the references other tables hold to it. The stored
    // SQL shows whether one still names the table that was set aside.
    ASSERT_TRUE(d.QueryRow("SELECT sql FROM sqlite_master WHERE name = ?",
                           [&](const Row& r) { sql = r.Text(0); }, t)
                    .ok());
    EXPECT_EQ(sql.find("_old"), std::string::npos) << sql;
  }
  EXPECT_TRUE(d.Run("INSERT INTO netmail_point_deliveries VALUES (5, 'point:1')").ok());
  // With foreign keys on, this goes in only if the reference leads to the real messages table and
  // finds id 41. Deleting that message must then take this row and its read marks away, while the
  // one mark left belongs to another message.
  ASSERT_TRUE(d.Run("INSERT INTO echo_point_deliveries VALUES (41, 'point:1')").ok());
  ASSERT_TRUE(d.Run("DELETE FROM messages WHERE id = 41").ok());
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM message_reads WHERE message_id = 41"), 0);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM echo_point_deliveries"), 0);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM message_reads"), 1);
}

TEST(Open, RepairsReadMarksPointingAtTheRenamedTable) {
  testing::TempDir tmp;
  std::string path = tmp.Join("half.sqlite");
  {
    auto db = Open(path);
    ASSERT_TRUE(db.ok());
  }
  // A database upgraded by a release whose rename rewrote the reference.
  ASSERT_TRUE(testing::ExecRaw(path, R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO users (id, username, password_hash) VALUES (1, 'a', 'h');
INSERT INTO messages (id, area_id, subject, body) VALUES (1, 1, 's', 'b');
DROP TABLE message_reads;
CREATE TABLE message_reads (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES "messages_old"(id) ON DELETE CASCADE, PRIMARY KEY (user_id, message_id));
INSERT INTO message_reads VALUES (1, 1);
)sql").ok());
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_reads' AND sql LIKE '%messages_old%'"), 0);
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM message_reads"), 1);
  // The rename pointed the count triggers at the dropped table too; they are
  // made afresh and the mark is counted again.
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND instr(sql, '_old') > 0"), 0);
  EXPECT_EQ(Count(**db, "SELECT read_count FROM message_read_counts WHERE user_id = 1 AND area_id = 1"), 1);
  // The trigger that runs before this delete reads message_reads, so the statement fails if the
  // trigger names a table that is gone. Afterwards the count rows remain with the value 0, which
  // is why the checks below still find a row.
  auto deleted = (*db)->Run("DELETE FROM messages WHERE id = 1");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM message_reads"), 0);
  EXPECT_EQ(Count(**db, "SELECT read_count FROM message_read_counts WHERE user_id = 1 AND area_id = 1"), 0);
  EXPECT_EQ(Count(**db, "SELECT total FROM message_area_totals WHERE area_id = 1"), 0);
}

TEST(Open, UnwritablePathFails) {
  testing::TempDir tmp;
  std::string file = tmp.Join("plain-file");
  ASSERT_TRUE(WriteFile(file, "x").ok());
  auto db = Open(file + "/sub/q.sqlite");
  ASSERT_FALSE(db.ok());
  // rfind with position 0 tests for a prefix. The system's own wording after it is left out of the
  // comparison.
  EXPECT_EQ(db.error().Text().rfind("db: mkdir " + file + "/sub: ", 0), 0u) << db.error().Text();
}

// Three processes (as bbs, mailer and the web admin would) write at once;
// the busy wait must absorb every lock conflict.
TEST(Open, TwoProcessesOpeningAFreshFileAtOnce) {
  // Which process gets there first varies from run to run, so the race is tried five times, each
  // on a new file.
  for (int round = 0; round < 5; round++) {
    testing::TempDir tmp;
    std::string path = tmp.Join("fresh.sqlite");
    pid_t pid = fork();
    // _exit skips destructors, so the child does not remove the temporary directory the parent
    // still uses, nor does it go on into the remaining tests.
    if (pid == 0) _exit(Open(path).ok() ? 0 : 1);
    auto mine = Open(path);
    EXPECT_TRUE(mine.ok()) << mine.error().Text();
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST(Open, ConcurrentWritersFromThreeProcesses) {
  testing::TempDir tmp;
  std::string path = tmp.Join("shared.sqlite");
  {
    // Creates the file beforehand and closes it again, so that the processes compete only over
    // writes and no open SQLite connection is carried across fork.
    auto db = Open(path);
    ASSERT_TRUE(db.ok());
  }
  constexpr int kRows = 150;
  auto work = [&](const std::string& source) -> bool {
    auto db = Open(path);
    if (!db) return false;
    for (int i = 0; i < kRows; i++) {
      // Each pass adds one log row and raises sort_order by one in the same transaction. A lost or
      // half-done pass would show in one of the totals: 3 writers * 150 passes = 450 for both.
      Error err = (*db)->Transaction([&](Tx& tx) -> Error {
        TRY(tx.Run("INSERT INTO logs (source, level, message) VALUES (?, 'info', ?)", source, Sprintf("row %d", i)));
        TRY(tx.Run("UPDATE message_areas SET sort_order = sort_order + 1 WHERE tag = 'general'"));
        return {};
      });
      if (err.failed()) {
        fprintf(stderr, "%s: %s\n", source.c_str(), err.Text().c_str());
        return false;
      }
    }
    return true;
  };
  std::vector<pid_t> kids;
  for (const char* name : {"bbs", "mailer"}) {
    pid_t pid = fork();
    if (pid == 0) _exit(work(name) ? 0 : 1);
    kids.push_back(pid);
  }
  EXPECT_TRUE(work("webadmin"));
  // Both children must have ended before the rows are counted.
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM logs"), 3 * kRows);
  EXPECT_EQ(Count(**db, "SELECT sort_order FROM message_areas WHERE tag = 'general'"), 3 * kRows);
}

TEST(Row, ScanReadsEachColumnByItsFieldsType) {
  testing::TempDir tmp;
  auto db = Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  using TimePoint = std::chrono::system_clock::time_point;
  std::int64_t id = 0;
  int level = 0;
  bool flag = false;
  std::string text;
  // Starts with a value, as no_time does, so that the test can tell a NULL that clears the
  // variable from one that is skipped.
  std::optional<std::string> no_text = "stale";
  std::optional<std::int64_t> some_int;
  TimePoint at;
  std::optional<TimePoint> no_time = TimePoint();
  double ratio = 0;
  // Starts at the present time, so the final check proves that unreadable text sets it to the
  // epoch and does not leave it alone.
  TimePoint lenient = std::chrono::system_clock::now();
  Error err = (*db)->QueryRow(
      "SELECT 7, 255, 2, 'x', NULL, 5, '2024-01-02 03:04:05', NULL, 2.5, 'not a time'",
      [&](const Row& r) {
        return r.Scan(id, level, flag, text, no_text, some_int, at, no_time, ratio,
                      LenientTime{lenient});
      });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(level, 255);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "x");
  EXPECT_FALSE(no_text.has_value());
  EXPECT_EQ(some_int, 5);
  EXPECT_EQ(FormatTimestamp(at), "2024-01-02 03:04:05");
  EXPECT_FALSE(no_time.has_value());
  EXPECT_EQ(ratio, 2.5);
  EXPECT_EQ(lenient, TimePoint());

  // A strict time that cannot be read fails the scan; what follows stays.
  std::string after = "untouched";
  // ScanFrom begins at column 1, so the junk text goes to the time and 'y' would go to after. The
  // failure at the first stops the scan before the second.
  err = (*db)->QueryRow("SELECT 1, 'junk', 'y'",
                        [&](const Row& r) { return r.ScanFrom(1, at, after); });
  EXPECT_EQ(err.Text(), "invalid timestamp \"junk\"");
  EXPECT_EQ(after, "untouched");
}

TEST(Database, QueryIntsAndTransactionFailureWrappers) {
  testing::TempDir tmp;
  auto db = Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  auto& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (3), (1), (3), (2);").ok());
  std::set<std::int64_t> distinct;
  // The trailing 2 is bound to the placeholder. The rows 3, 3 and 2 match, and the set folds them
  // into {2, 3}; the vector below keeps duplicates and row order.
  ASSERT_TRUE(d.QueryInts("SELECT n FROM t WHERE n >= ?", distinct, 2).ok());
  EXPECT_EQ(distinct, (std::set<std::int64_t>{2, 3}));
  std::vector<std::int64_t> ordered;
  ASSERT_TRUE(d.QueryInts("SELECT n FROM t ORDER BY rowid", ordered).ok());
  EXPECT_EQ(ordered, (std::vector<std::int64_t>{3, 1, 3, 2}));

  auto wrap_begin = [](const Error& e) { return Errorf("begin: %w", e); };
  auto wrap_commit = [](const Error& e) { return Errorf("commit: %w", e); };
  // BEGIN inside a running transaction fails: the begin wrapper says so.
  Error inner;
  Error outer = d.Transaction([&](Tx&) -> Error {
    // Called on the same Database while the outer body runs. The outer body keeps the inner error
    // to itself and returns success, so the outer transaction still commits.
    inner = d.Transaction([](Tx&) -> Error { return {}; }, wrap_begin, wrap_commit);
    return {};
  });
  EXPECT_TRUE(outer.ok());
  EXPECT_EQ(inner.Text().rfind("begin: ", 0), 0u) << inner.Text();
  // The body's own error comes back unwrapped, and nothing it did stays.
  Error body = d.Transaction(
      [](Tx& tx) -> Error {
        // Empties the table inside the transaction; the four rows counted at the end are back only
        // because the returned error rolls this back.
        TRY(tx.Run("DELETE FROM t"));
        return Error::New("no");
      },
      wrap_begin, wrap_commit);
  EXPECT_EQ(body.Text(), "no");
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM t"), 4);
}

}  // namespace
}  // namespace quorvalis::db
