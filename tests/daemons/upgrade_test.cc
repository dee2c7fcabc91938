// Both daemons upgrading a database an older release left behind: at the
// same moment, and after an upgrade that failed part-way.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "testing/raw_db.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

// The board on the shipped screens. Where the mailer upgrades beside it the
// test starts the board itself: the fixture's StartBoard would open the
// database a third time during the race.
class Upgrade : public testing::BoardTest {
 protected:
  std::string BoardYaml(int port) { return BoardConfig({.welcome = std::nullopt}, port); }

  // What the upgrade keeps: the rows of the old layout, unchanged.
  void ExpectOldRowsKept() {
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT id, from_user_id, subject, body, posted_at "
                                          "FROM messages ORDER BY id"),
              "41|1|hello|line one|2020-01-02 03:04:05\n42|2|again|line two|2020-01-03 03:04:05\n");
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT id, uploaded_by, download_count FROM files"),
              "9|2|5\n");
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT id, from_user_id, body FROM netmail_messages"),
              "5|1|secret text\n");
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT message_id FROM message_reads ORDER BY 1"),
              "41\n42\n");
  }
  // The new layout: nullable authors, the later columns, no leftovers.
  void ExpectUpgraded() {
    EXPECT_EQ(testing::QueryRaw(DbPath(),
                                "SELECT \"notnull\" FROM pragma_table_info('messages') WHERE name = "
                                "'from_user_id' UNION ALL SELECT \"notnull\" FROM "
                                "pragma_table_info('netmail_messages') WHERE name = 'from_user_id' "
                                "UNION ALL SELECT \"notnull\" FROM pragma_table_info('files') "
                                "WHERE name = 'uploaded_by'"),
              "0\n0\n0\n");
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT COUNT(*) FROM pragma_table_info('users') WHERE "
                                          "name IN ('real_name', 'validated', 'location')"),
              "3\n");
    EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT name FROM sqlite_master WHERE sql GLOB '*_old*'"),
              "");
  }
};

TEST_F(Upgrade, BbsAndMailerStartingAtOnceOnAnOldDatabase) {
  ASSERT_TRUE(MkdirAll(tmp_.Join("data"), 0700).ok());
  ASSERT_TRUE(testing::ExecRaw(DbPath(), testing::kOldLayout).ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("mailer.yaml"), "database:\n  path: " + DbPath() + "\n").ok());
  // The mailer first, the board at once after it: both open the file together.
  testing::Process mailer(
      {testing::BinaryPath("mailer"), "-config", tmp_.Join("mailer.yaml")}, tmp_.path(),
      tmp_.Join("mailer.err"));
  int port = 0;
  std::string why;
  auto board = testing::StartBoard(tmp_, [&](int p) { return BoardYaml(p); }, &port, &why);
  ASSERT_NE(board, nullptr) << why;
  ASSERT_TRUE(testing::WaitFor([&] {
    return !mailer.Running() ||
           testing::QueryRaw(DbPath(), "SELECT pid FROM services WHERE name = 'mailer'") ==
               Sprintf("%d\n", mailer.pid());
  })) << testing::ReadAll(tmp_.Join("mailer.err"));
  EXPECT_TRUE(mailer.Running()) << testing::ReadAll(tmp_.Join("mailer.err"));
  EXPECT_TRUE(board->Running()) << testing::ReadAll(tmp_.Join("bbs.err"));
  ExpectOldRowsKept();
  ExpectUpgraded();
}

TEST_F(Upgrade, FailedPartWayRollsBackAndTheNextStartSucceeds) {
  ASSERT_TRUE(MkdirAll(tmp_.Join("data"), 0700).ok());
  // A table of the sysop's own under the name the messages rebuild needs:
  // the user columns and the netmail rebuild come before it and must not stay.
  ASSERT_TRUE(testing::ExecRaw(DbPath(), std::string(testing::kOldLayout) +
                                             "CREATE TABLE messages_old (note TEXT);\n"
                                             "INSERT INTO messages_old VALUES ('mine');\n")
                  .ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("bbs.yaml"), BoardYaml(testing::FreePort())).ok());
  {
    testing::Process bbs({testing::BinaryPath("bbs"), "-config", tmp_.Join("bbs.yaml")},
                         tmp_.path(), tmp_.Join("bbs.err"));
    EXPECT_EQ(bbs.Wait(), 1);
    EXPECT_NE(testing::ReadAll(tmp_.Join("bbs.err"))
                  .find("opening database: db: migrating messages: "),
              std::string::npos)
        << testing::ReadAll(tmp_.Join("bbs.err"));
  }
  ExpectOldRowsKept();
  EXPECT_EQ(testing::QueryRaw(DbPath(),
                              "SELECT \"notnull\" FROM pragma_table_info('netmail_messages') "
                              "WHERE name = 'from_user_id'"),
            "1\n");
  EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT COUNT(*) FROM pragma_table_info('users') WHERE "
                                        "name = 'real_name'"),
            "0\n");
  EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                        "('sessions', 'netmail_messages_old')"),
            "0\n");

  // The sysop moves the table aside; the next start upgrades and serves.
  ASSERT_TRUE(testing::ExecRaw(DbPath(), "ALTER TABLE messages_old RENAME TO my_notes").ok());
  ASSERT_NO_FATAL_FAILURE(StartBoard({.welcome = std::nullopt}));
  ExpectOldRowsKept();
  ExpectUpgraded();
  EXPECT_EQ(testing::QueryRaw(DbPath(), "SELECT note FROM my_notes"), "mine\n");
}

}  // namespace
}  // namespace quorvalis
