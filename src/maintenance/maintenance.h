// The nightly clean-up of the shared database: old messages (by age and per
// area count), old files with their bytes, old read netmail, surplus activity
// log rows, old transcripts and inbound-archive copies; then the file is
// compacted when enough of it is free and the write-ahead log is emptied.
// Every run leaves a JSON report in maintenance_runs.
//
// Deletions go in short batches so that the other daemon's writers (callers
// posting on the bbs) never wait long for the write lock.
//
// Thread-safety: Run and Nightly use only the shared database handle and the
// stores in Deps, which serialise themselves; one Nightly per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "db/db.h"
#include "maintenance/deps.h"
#include "maintenance/limits.h"

namespace quorvalis::maintenance {

// No message younger than this is ever deleted.
inline constexpr auto MinAge = std::chrono::hours(14 * 24);
inline constexpr int checkpointTries = 30;
inline constexpr auto checkpointPause = std::chrono::seconds(2);
// How often Nightly looks whether the run is due.
inline constexpr auto kCheckEvery = std::chrono::minutes(5);
// Rows deleted per write transaction at most; fewer when a batch of this
// size holds the write lock too long.
inline constexpr int kDeleteBatch = 500;

struct AreaCount {
  std::string tag;
  std::int64_t count = 0;
};

struct Report {
  bool DryRun = false;
  Clock::TimePoint StartedAt;
  double Seconds = 0;
  std::int64_t Messages = 0;
  std::vector<AreaCount> MessageAreas;
  std::int64_t Files = 0;
  std::int64_t FileBytes = 0;
  std::int64_t Netmail = 0;
  std::int64_t Logs = 0;
  std::int64_t Transcripts = 0;
  std::int64_t Archive = 0;
  std::int64_t DBBytesBefore = 0;
  std::int64_t DBBytesAfter = 0;
  std::int64_t WALBytes = 0;
  bool Vacuumed = false;
  std::vector<std::string> Errors;

  // One line for the activity log.
  std::string Summary() const;
  // The stored form (keys as the web admin reads them).
  std::string ToJSON() const;
};

// One run; each failing step is noted in Errors and the next step still runs.
Report Run(const Context& ctx, const Deps& deps, const config::MaintenanceConfig& m, bool dry_run);
// Records the report in maintenance_runs.
Error Save(db::Database& db, const Report& report);
// Whether a run was recorded on t's calendar day in the host's zone.
Result<bool> RanOn(db::Database& db, Clock::TimePoint t);

// Returns the current `maintenance` section (re-read on every call).
using SettingsSource = std::function<config::MaintenanceConfig()>;

// One check of the nightly schedule at deps.clock's time: applies the limits,
// and runs (and records) the clean-up when it is enabled, the local hour is
// the configured one and no run is recorded today. True when it ran.
bool NightlyCheck(const Context& ctx, const SettingsSource& settings, applog::Logger& log,
                  const Deps& deps);
// NightlyCheck now and every kCheckEvery until ctx ends; each_tick (when
// set) runs after every check, for other nightly work on the same clock
// (the mailer's backup).
void Nightly(const Context& ctx, const SettingsSource& settings, applog::Logger& log,
             const Deps& deps, const std::function<void()>& each_tick = {});

// RFC 3339 with fractional seconds (trailing zeros dropped) and the host's
// zone offset ("Z" for UTC).
std::string FormatRFC3339(Clock::TimePoint t);

}  // namespace quorvalis::maintenance
