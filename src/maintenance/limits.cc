/*
 * Hands each positive retention setting to its store, turning days into hours (3 days become 72).
 */
#include "maintenance/limits.h"

#include "applog/applog.h"
#include "archive/archive.h"
#include "binkplog/binkplog.h"

namespace quorvalis::maintenance {

void ApplyLimits(const config::MaintenanceConfig& m, const Deps& deps) {
  constexpr auto kDay = std::chrono::hours(24);
  // The pointer is tested first because any store may be absent; zero or less leaves the current
  // limit alone.
  if (deps.Logs && m.LogRows() > 0) deps.Logs->SetMaxRows(m.LogRows());
  if (deps.SessionLog && m.TranscriptDays() > 0) {
    deps.SessionLog->SetRetention(kDay * m.TranscriptDays());
  }
  if (deps.Archive && m.ArchiveDays() > 0) deps.Archive->SetRetention(kDay * m.ArchiveDays());
}

}  // namespace quorvalis::maintenance
