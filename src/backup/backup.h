// Backups of a running board and their restore. A backup is one dated ZIP
// archive in the backup directory, "quorvalis-backup-YYYYMMDD-HHMMSS.zip"
// (host local time), holding "quorvalis.sqlite" — a consistent copy of the
// database taken with VACUUM INTO while both daemons go on working — and,
// when asked, the stored files of the file areas under "files/". The copy is
// taken before the files, so every file row in it has its file there (files
// are written before their rows). An archive appears under its name only
// when it is complete; a run cut short leaves a ".partial-" directory that
// the next run removes. Rotation keeps the newest archive of each of the
// `keep_daily` latest days and of each of the `keep_weekly` latest weeks
// (Monday to Sunday) that have one.
//
// Restore takes such an archive: the database copy must pass
// PRAGMA integrity_check, the current database (with its -wal and -shm
// files) and file directory are kept aside under ".before-restore-<stamp>"
// names, and the archive's copies are put in their place. Entry names are
// checked, so an archive cannot write outside the file directory.
//
// Schedule is the mailer's daily run, checked from the nightly loop.
//
// Thread-safety: Make, List and Restore keep no state; Make uses the shared
// database handle, which serialises itself. A Schedule belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "db/db.h"

namespace quorvalis::backup {

inline constexpr std::string_view kNamePrefix = "quorvalis-backup-";
inline constexpr std::string_view kNameSuffix = ".zip";
inline constexpr const char* kDatabaseEntry = "quorvalis.sqlite";
inline constexpr std::string_view kFilesPrefix = "files/";

// The current database file is in use by a daemon.
inline constexpr ErrorKind ErrDaemonRunning{"backup: a daemon is running"};

struct Options {
  db::Database* db = nullptr;  // the live database
  std::string dir;             // where the archives go (made 0700 if missing)
  bool include_files = false;
  std::string files_dir;  // the file areas' stored files
  int keep_daily = 7;
  int keep_weekly = 4;
  Clock::TimePoint now;
};

struct Made {
  std::string path;
  std::uint64_t bytes = 0;
  int files = 0;                     // stored files included
  std::vector<std::string> removed;  // archives rotation removed
};

// Makes one backup and rotates. Errors: "backup: <step>: %w".
Result<Made> Make(const Options& o);

struct Archive {
  std::string path;
  std::string name;
  std::string stamp;  // "YYYYMMDD-HHMMSS", local time of the run
  std::uint64_t bytes = 0;
};

// The backup archives in dir, newest first; a missing dir has none.
Result<std::vector<Archive>> List(const std::string& dir);
// Of archives (newest first), those rotation removes. With both counts 0 or
// less nothing is removed.
std::vector<Archive> Expired(const std::vector<Archive>& archives, int keep_daily,
                             int keep_weekly);

struct RestoreOptions {
  std::string archive;
  std::string db_path;    // database.path
  std::string files_dir;  // bbs.files_dir
  Clock::TimePoint now;
};

struct Restored {
  std::string kept_db;     // where the database that was there went ("" if none)
  std::string kept_files;  // where the file directory that was there went ("" if none)
  int files = 0;           // stored files restored
};

// Puts an archive's copies in place of the current ones (which must not be
// in use: see bbsctl, which checks the service list first).
// Errors: "restore: <step>: %w".
Result<Restored> Restore(const RestoreOptions& o);

// The mailer's daily backup: due when enabled, at `hour` (host local time),
// when no archive of today is in the directory yet. A failed run is logged
// at level "error" and tried again at each following hour of the day.
class Schedule {
 public:
  using SettingsSource = std::function<config::BackupConfig()>;
  Schedule(SettingsSource settings, db::Database& db, std::string files_dir, applog::Logger& log,
           const Clock& clock = SystemClock());
  // One look at the clock; runs the backup when due. True when one was made.
  bool Check();

 private:
  SettingsSource settings_;
  db::Database& db_;
  std::string files_dir_;
  applog::Logger& log_;
  const Clock& clock_;
  // The day ("YYYYMMDD") and hour of the last failed run.
  std::optional<std::pair<std::string, int>> failed_;
};

}  // namespace quorvalis::backup
