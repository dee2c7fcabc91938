/*
 * Tests the log store and logger against a database opened for each test in a temporary directory.
 * The fixture sends standard log lines to a global list, so a test can compare what was printed
 * with the row that was stored. The fatal exit runs in a child process and is judged by its status
 * and its row.
 */
#include "applog/applog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/stdlog.h"
#include "testing/testing.h"

namespace quorvalis::applog {
namespace {

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void Capture(std::string_view line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
    // The list is global and outlives the fixture, so lines left by an earlier test would upset
    // the exact counts.
    g_lines.clear();
    SetStdLogSink(Capture);
  }
  void TearDown() override {
    SetStdLogSink(nullptr);
  }
  std::int64_t Rows() {
    std::int64_t n = 0;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM logs", [&](const db::Row& r) { n = r.Int(0); }).ok());
    return n;
  }
  testing::TempDir tmp_;
  // Declared after tmp_, so the database is destroyed before the directory object that holds its
  // file.
  std::unique_ptr<db::Database> db_;
};

TEST_F(AppLog, WritesStderrAndRowUnchanged) {
  Store store(*db_);
  Logger log(&store, "mailer");
  log.Info("polled %s: %d files", "21:1/100", 2);
  log.Warn("two\nlines");
  ASSERT_EQ(g_lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS [info] ..."
  EXPECT_EQ(g_lines[0].size(), 20 + std::string("[info] polled 21:1/100: 2 files\n").size());
  EXPECT_EQ(g_lines[0].substr(4, 1), "/");
  // The date and time take 19 characters, so position 19 is the space before the level.
  EXPECT_EQ(g_lines[0].substr(19), " [info] polled 21:1/100: 2 files\n");
  std::vector<std::string> rows;
  ASSERT_TRUE(db_->Query("SELECT source, level, message FROM logs ORDER BY id", [&](const db::Row& r) {
                   rows.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2));
                 }).ok());
  EXPECT_EQ(rows, (std::vector<std::string>{"mailer|info|polled 21:1/100: 2 files", "mailer|warn|two\nlines"}));
}

// Outside text in a message can neither act on the terminal showing standard
// error nor start a forged line there; the row keeps the message as it was.
TEST_F(AppLog, StderrLineEscapesControlBytes) {
  Store store(*db_);
  Logger log(&store, "bbs");
  const std::string name = "\x1b]0;owned\x07x.zip";
  const std::string user = "bob\r\n2024/01/01 00:00:00 [info] sysop\\ok";
  log.Warn("zmodem download of %s by %s: %v", name, user, "failed");
  StdLogf("startup: %s\n", "a\tb\x7f");
  ASSERT_EQ(g_lines.size(), 2u);
  // Control bytes come out as a backslash, x and two hex digits, while the backslash already in
  // the user name stays single and the closing newline stays real.
  EXPECT_EQ(g_lines[0].substr(19),
            " [warn] zmodem download of \\x1b]0;owned\\x07x.zip by "
            "bob\\x0d\\x0a2024/01/01 00:00:00 [info] sysop\\ok: failed\n");
  EXPECT_EQ(g_lines[1].substr(19), " startup: a\\x09b\\x7f\n");
  std::string row;
  ASSERT_TRUE(
      db_->QueryRow("SELECT message FROM logs", [&](const db::Row& r) { row = r.Text(0); }).ok());
  EXPECT_EQ(row, "zmodem download of " + name + " by " + user + ": failed");
}

TEST_F(AppLog, TrimsToTheCapEveryFiftyInsertsCountingOtherWriters) {
  Store store(*db_);
  EXPECT_EQ(store.MaxRows(), 5000);
  store.SetMaxRows(100);
  store.SetMaxRows(0);   // ignored
  store.SetMaxRows(-3);  // ignored
  EXPECT_EQ(store.MaxRows(), 100);
  // Rows from another daemon count too.
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(
        db_->Run("INSERT INTO logs (source, level, message) VALUES ('webadmin', 'info', 'x')")
            .ok());
  }
  Logger log(&store, "bbs");
  for (int i = 1; i <= 150; i++) {
    log.Info("line %d", i);
    if (i == 49) {
      EXPECT_EQ(Rows(), 79);
    }
    // 80 rows at the 50th insert need no trim; later ones keep exactly the cap.
    if (i == 50) {
      EXPECT_EQ(Rows(), 80);
    }
    if (i == 100 || i == 150) {
      EXPECT_EQ(Rows(), 100) << i;
    }
  }
  // The newest rows stay: lines 51 to 150.
  std::string oldest, newest;
  ASSERT_TRUE(db_->QueryRow("SELECT message FROM logs ORDER BY id LIMIT 1",
                            [&](const db::Row& r) { oldest = r.Text(0); })
                  .ok());
  ASSERT_TRUE(db_->QueryRow("SELECT message FROM logs ORDER BY id DESC LIMIT 1",
                            [&](const db::Row& r) { newest = r.Text(0); })
                  .ok());
  EXPECT_EQ(oldest, "line 51");
  EXPECT_EQ(newest, "line 150");
}

TEST_F(AppLog, TrimCountsAndDryRun) {
  Store store(*db_);
  // The test makes 15 inserts in all, too few to set off the automatic trim, so only the Trim
  // calls can delete rows.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(store.Insert("bbs", "info", "x").ok());
  EXPECT_EQ(*store.Trim(10, false), 0);
  EXPECT_EQ(Rows(), 8);
  for (int i = 0; i < 7; i++) ASSERT_TRUE(store.Insert("bbs", "info", "x").ok());
  EXPECT_EQ(*store.Trim(10, true), 5);
  EXPECT_EQ(Rows(), 15);
  EXPECT_EQ(*store.Trim(10, false), 5);
  EXPECT_EQ(Rows(), 10);
}

TEST_F(AppLog, InsertFailureGoesToStderrOnly) {
  Store store(*db_);
  Logger log(&store, "bbs");
  // With the table gone the insert fails after the message was printed, which fixes the order of
  // the two lines.
  ASSERT_TRUE(db_->Exec("DROP TABLE logs").ok());
  log.Info("still logged");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find("[info] still logged"), std::string::npos);
  // The error names its place once: "applog: insert: ...".
  EXPECT_EQ(g_lines[1].substr(19), " applog: insert: no such table: logs\n") << g_lines[1];
}

TEST_F(AppLog, FatalLogsErrorAndExitsOne) {
  Store store(*db_);
  Logger log(&store, "bbs");
  // The child has its own copy of g_lines, so the lines it captures are not seen here; the row is,
  // because both processes use the same database file.
  EXPECT_EXIT(log.Fatal("loading menus: %v", Error::New("boom")), ::testing::ExitedWithCode(1), "");
  // The child wrote its row before exiting.
  std::string row;
  ASSERT_TRUE(db_->QueryRow("SELECT level || '|' || message FROM logs",
                            [&](const db::Row& r) { row = r.Text(0); })
                  .ok());
  EXPECT_EQ(row, "error|loading menus: boom");
}

}  // namespace
}  // namespace quorvalis::applog
