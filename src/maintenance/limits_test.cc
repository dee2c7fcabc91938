#include "maintenance/limits.h"

#include <gtest/gtest.h>

#include "applog/applog.h"
#include "archive/archive.h"
#include "binkplog/binkplog.h"
#include "testing/testing.h"

namespace quorvalis::maintenance {
namespace {

using std::chrono::hours;

TEST(ApplyLimits, SetsEachStoresLimitOnlyFromPositiveValues) {
  testing::TempDir tmp;
  auto db = db::Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  applog::Store logs(**db);
  binkplog::Store transcripts(**db, tmp.Join("t"));
  archive::Store archive(**db, tmp.Join("a"));
  Deps deps;
  deps.Logs = &logs;
  deps.SessionLog = &transcripts;
  deps.Archive = &archive;

  config::MaintenanceConfig m;
  ApplyLimits(m, deps);  // nothing set: the defaults
  EXPECT_EQ(logs.MaxRows(), 5000);
  EXPECT_EQ(transcripts.Retention(), hours(120));
  EXPECT_EQ(archive.Retention(), hours(120));

  m.log_keep_rows = 100;
  m.transcript_keep_days = 3;
  m.archive_keep_days = 2;
  ApplyLimits(m, deps);
  EXPECT_EQ(logs.MaxRows(), 100);
  EXPECT_EQ(transcripts.Retention(), hours(72));
  EXPECT_EQ(archive.Retention(), hours(48));

  for (int bad : {0, -5}) {
    m.log_keep_rows = bad;
    m.transcript_keep_days = bad;
    m.archive_keep_days = bad;
    ApplyLimits(m, deps);
    EXPECT_EQ(logs.MaxRows(), 100) << bad;
    EXPECT_EQ(transcripts.Retention(), hours(72)) << bad;
    EXPECT_EQ(archive.Retention(), hours(48)) << bad;
  }

  // Limits belong to the store they were given to: another store of the same
  // kind keeps its own.
  applog::Store other(**db);
  EXPECT_EQ(other.MaxRows(), 5000);
  ApplyLimits(m, Deps());  // no stores: nothing to do, nothing breaks
}

}  // namespace
}  // namespace quorvalis::maintenance
