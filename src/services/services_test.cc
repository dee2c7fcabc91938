/*
 * Tests the registry on a database file in a temporary directory, reading rows back with plain SQL
 * so that the stored columns are checked and not only the return values. Restart requests are
 * written straight into the table, as another process would do it. The test that compares request
 * times moves a fake clock by hand, while those that call Run use the system clock and a second
 * thread.
 */
#include "services/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/version.h"
#include "testing/testing.h"

namespace quorvalis::services {
namespace {

using namespace std::chrono_literals;

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The -1 keeps a
  // failed query from passing for a count of 0.
  std::int64_t Int(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }
  // Declared before db_, so the database handle is destroyed before the directory object.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  testing::FakeClock clock_;
};

TEST_F(Services, RegisterOverwritesRowButKeepsOlderRequestInert) {
  Store store(*db_, clock_);
  auto first = store.Register("bbs", testing::RegisteredVersion(kBbsVersion));
  ASSERT_TRUE(first.ok());
  std::int64_t t1 = first->startedAt();
  EXPECT_EQ(Int("SELECT pid FROM services WHERE name = 'bbs'"), ::getpid());
  // The web admin asks for a restart, with reasons and a mode.
  clock_.Advance(10s);
  ASSERT_TRUE(db_->Run("UPDATE services SET restart_requested_at = ?, restart_mode = 'now', "
                       "restart_needed = 'config changed' WHERE name = 'bbs'",
                       clock_.NowUnixMillis()).ok());
  EXPECT_TRUE(store.RestartRequested("bbs", t1));
  // The daemon restarts later than the request.
  clock_.Advance(1s);
  auto second = store.Register("bbs", testing::RegisteredVersion(kBbsVersion));
  ASSERT_TRUE(second.ok());
  EXPECT_GT(second->startedAt(), t1);
  // The request is stamped t1 + 10000 and the new start is t1 + 11000, so the request is now the
  // older of the two, although its time stays in the row.
  EXPECT_FALSE(store.RestartRequested("bbs", second->startedAt()));
  EXPECT_EQ(Int("SELECT restart_requested_at FROM services WHERE name = 'bbs'"), t1 + 10000);
  EXPECT_EQ(Int("SELECT restart_needed = '' AND restart_mode = '' FROM services WHERE name = 'bbs'"), 1);
  EXPECT_EQ(Int("SELECT heartbeat_at FROM services WHERE name = 'bbs'"), second->startedAt());
}

TEST_F(Services, MissingRowIsNoRequestAndHeartbeatNoOp) {
  Store store(*db_, clock_);
  // With a start of 0 a request at any positive time would count, so the false comes from the
  // missing row.
  EXPECT_FALSE(store.RestartRequested("ghost", 0));
  EXPECT_TRUE(store.Heartbeat("ghost").ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM services"), 0);
}

TEST_F(Services, RemoveDoorProgramsKeepsConfiguredAndDaemons) {
  Store store(*db_, clock_);
  for (const char* n : {"door:a", "door:c", "bbs"}) ASSERT_TRUE(store.RegisterProcess(n, "v", 1).ok());
  // "door:b" has no row, and keeping it must not create one. "bbs" is not in the list but lacks
  // the prefix, so only "door:c" goes.
  ASSERT_TRUE(store.RemoveDoorPrograms({"door:a", "door:b"}).ok());
  std::vector<std::string> left;
  ASSERT_TRUE(db_->Query("SELECT name FROM services ORDER BY name", [&](const db::Row& r) { left.push_back(r.Text(0)); }).ok());
  EXPECT_EQ(left, (std::vector<std::string>{"bbs", "door:a"}));
}

TEST_F(Services, RunHeartbeatsAndNoticesRequest) {
  Store store(*db_);  // real clock: Run paces itself by it
  auto inst = store.Register("mailer", testing::RegisteredVersion(kMailerVersion));
  ASSERT_TRUE(inst.ok());
  std::int64_t registered_beat = Int("SELECT heartbeat_at FROM services WHERE name = 'mailer'");
  std::atomic<bool> restarted{false};
  std::string mode;
  Context ctx = Context().WithCancel();
  std::thread runner([&] {
    inst->Run(ctx, [&](const std::string& m) {
      // The plain string is written before the atomic flag and read only after the join, so it
      // needs no lock.
      mode = m;
      restarted = true;
    }, {.poll = 10ms, .heartbeat = 25ms});
  });
  // With a poll of 10 ms and a heartbeat of 25 ms, the first write is due at about the third poll.
  EXPECT_TRUE(testing::WaitFor([&] {
    return Int("SELECT heartbeat_at FROM services WHERE name = 'mailer'") > registered_beat;
  }));
  EXPECT_FALSE(restarted);
  // The extra millisecond keeps the request later than the start even if both fall in the same
  // clock tick.
  ASSERT_TRUE(db_->Run("UPDATE services SET restart_requested_at = ?, restart_mode = 'idle' WHERE name = 'mailer'",
                       SystemClock().NowUnixMillis() + 1).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return restarted.load(); }));
  runner.join();
  EXPECT_EQ(mode, "idle");
}

TEST_F(Services, RunStopsWhenCancelled) {
  Store store(*db_);
  auto inst = store.Register("bbs", "v");
  ASSERT_TRUE(inst.ok());
  Context ctx = Context().WithCancel();
  // With an hour for both intervals the loop stays in its first wait, so only the cancel can end
  // it and the callback must not be reached.
  std::thread runner([&] { inst->Run(ctx, [](const std::string&) { FAIL(); }, {.poll = 1h, .heartbeat = 1h}); });
  ctx.Cancel();
  runner.join();  // would hang for an hour without the wake-up
}

}  // namespace
}  // namespace quorvalis::services
