#include "maintenance/limits.h"

#include <gtest/gtest.h>

#include "applog/applog.h"
#include "binkplog/binkplog.h"
#include "archive/archive.h"

namespace quorvalis::maintenance {
namespace {

TEST(ApplyLimits, LogRowCapOnlyFromPositiveValues) {
  config::MaintenanceConfig m;
  ApplyLimits(m);  // absent: the default
  EXPECT_EQ(applog::MaxRows(), 5000);
  m.log_keep_rows = 100;
  ApplyLimits(m);
  EXPECT_EQ(applog::MaxRows(), 100);
  for (int bad : {0, -5}) {
    m.log_keep_rows = bad;
    ApplyLimits(m);
    EXPECT_EQ(applog::MaxRows(), 100) << bad;
  }
  applog::SetMaxRows(5000);
}

TEST(ApplyLimits, RetentionInDaysOnlyFromPositiveValues) {
  config::MaintenanceConfig m;
  ApplyLimits(m);
  EXPECT_EQ(archive::RetentionPeriod(), std::chrono::hours(120));
  EXPECT_EQ(binkplog::RetentionPeriod(), std::chrono::hours(120));
  m.archive_keep_days = 2;
  m.transcript_keep_days = 3;
  ApplyLimits(m);
  EXPECT_EQ(archive::RetentionPeriod(), std::chrono::hours(48));
  EXPECT_EQ(binkplog::RetentionPeriod(), std::chrono::hours(72));
  m.archive_keep_days = 0;
  m.transcript_keep_days = -1;
  ApplyLimits(m);
  EXPECT_EQ(archive::RetentionPeriod(), std::chrono::hours(48));
  EXPECT_EQ(binkplog::RetentionPeriod(), std::chrono::hours(72));
  archive::SetRetentionPeriod(std::chrono::hours(120));
  binkplog::SetRetentionPeriod(std::chrono::hours(120));
}

}  // namespace
}  // namespace quorvalis::maintenance
