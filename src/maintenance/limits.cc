#include "maintenance/limits.h"

#include "applog/applog.h"
#include "archive/archive.h"
#include "binkplog/binkplog.h"

namespace quorvalis::maintenance {

void ApplyLimits(const config::MaintenanceConfig& m) {
  if (m.LogRows() > 0) applog::SetMaxRows(m.LogRows());
  if (m.TranscriptDays() > 0) {
    binkplog::SetRetentionPeriod(std::chrono::hours(24) * m.TranscriptDays());
  }
  if (m.ArchiveDays() > 0) archive::SetRetentionPeriod(std::chrono::hours(24) * m.ArchiveDays());
}

}  // namespace quorvalis::maintenance
