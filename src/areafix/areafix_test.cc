/*
 * Runs both subscription stores against a real SQLite database, newly opened in a temporary
 * directory for each test. The tests write through the stores, use raw SQL where the stores offer
 * no call (backdating a request, adding a grant, dropping tables), and read the outcome back
 * through the stores. Having both stores on one database lets the tests show that echo and file
 * rows do not mix.
 */
#include "areafix/areafix.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/testing.h"

namespace quorvalis::areafix {
namespace {

class AreafixStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    // A fatal failure here makes gtest skip the test body, so the tests may use the stores without
    // checking for null.
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    echo_ = std::make_unique<EchoStore>(*db_);
    files_ = std::make_unique<FileStore>(*db_);
  }

  // Members are destroyed in reverse order: the stores go before the database they refer to, and
  // the database closes before its directory goes.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<EchoStore> echo_;
  std::unique_ptr<FileStore> files_;
};

TEST_F(AreafixStoreTest, RequestKeepsFirstSpellingAndRefreshesTime) {
  ASSERT_TRUE(echo_->Request("a:24554", "fsx_gen", kInbound).ok());
  // Without backdating, both requests could carry nearly the same time and the check for a
  // refreshed time would prove nothing.
  ASSERT_TRUE(db_->Run("UPDATE echo_subscriptions SET requested_at = '2020-01-01 00:00:00'").ok());
  ASSERT_TRUE(echo_->Request("a:24554", "FSX_GEN", kInbound).ok());
  // The outbound request for the same host and tag must not show up in the inbound list, which
  // still has one row.
  ASSERT_TRUE(echo_->Request("a:24554", "FSX_GEN", kOutbound).ok());
  auto in = echo_->ListForUplink("a:24554", kInbound);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ((*in)[0].AreaTag, "fsx_gen");
  EXPECT_GT((*in)[0].RequestedAt, std::chrono::system_clock::now() - std::chrono::hours(1));
  // The file robot's table is separate.
  auto none = files_->ListForUplink("a:24554", kInbound);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(AreafixStoreTest, ListIsNewestFirstAndWithdrawIgnoresCase) {
  ASSERT_TRUE(files_->Request("h", "OLD", kInbound).ok());
  ASSERT_TRUE(files_->Request("h", "NEW", kInbound).ok());
  // The two requests may fall in the same second, so one is moved back to make the order certain.
  ASSERT_TRUE(
      db_->Run("UPDATE file_echo_subscriptions SET requested_at = '2020-01-01 00:00:00' "
               "WHERE area_tag = 'OLD'")
          .ok());
  auto list = files_->ListForUplink("h", kInbound);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AreaTag, "NEW");
  EXPECT_EQ((*list)[1].AreaTag, "OLD");
  EXPECT_TRUE(files_->Withdraw("h", "old", kInbound).ok());
  // Withdrawing a tag that was never requested counts as success.
  EXPECT_TRUE(files_->Withdraw("h", "never", kInbound).ok());
  list = files_->ListForUplink("h", kInbound);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
}

TEST_F(AreafixStoreTest, GrantsPerHostAndRobot) {
  ASSERT_TRUE(db_->Run("INSERT INTO echo_area_grants (uplink_host, area_tag, granted_at) "
                       "VALUES ('h', 'fsx_gen', '2026-01-02 03:04:05'), ('other', 'X', "
                       "CURRENT_TIMESTAMP)")
                  .ok());
  auto g = echo_->IsGranted("h", "FSX_GEN");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(*g);
  g = echo_->IsGranted("h", "X");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(*g);
  g = files_->IsGranted("h", "FSX_GEN");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(*g);
  auto tags = echo_->GrantedTags("h");
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, std::set<std::string>{"FSX_GEN"});
  auto rows = echo_->Grants("h");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Direction, kInbound);
  EXPECT_EQ((*rows)[0].AreaTag, "fsx_gen");
}

TEST_F(AreafixStoreTest, StoreFailuresCarryTheRobotsText) {
  // With its tables gone every statement of the file store fails, whatever its arguments.
  ASSERT_TRUE(db_->Exec("DROP TABLE file_echo_subscriptions; DROP TABLE file_area_grants").ok());
  // rfind with position 0 tests for a prefix; the database's own message follows it and is not
  // compared.
  EXPECT_EQ(files_->Request("h", "A", kInbound).Text().rfind(
                "areafix: request file-echo subscription: ", 0),
            0u);
  auto g = files_->IsGranted("h", "A");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Text().rfind("areafix: check file area grant: ", 0), 0u);
  auto l = files_->ListForUplink("h", kInbound);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text().rfind("areafix: list file-echo subscriptions: ", 0), 0u);
}

}  // namespace
}  // namespace quorvalis::areafix
