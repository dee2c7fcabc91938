// bbsctl backup and restore: a dated archive of the running board (database
// copy, and the file areas' files when backup.include_files is set) in
// backup.dir, the list of those archives, and putting one back in place
// while both daemons are stopped.
#include <chrono>

#include "backup/backup.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli.h"

namespace quorvalis::ctl {

namespace {

// The unit is 1048576 bytes, so 1572864 bytes print as "1.5 MB" and 10000 bytes as "0.0 MB". The
// cast to double comes before the division, or the fraction would be lost.
std::string Megabytes(std::uint64_t bytes) {
  return Sprintf("%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

// Each archive goes into both outputs, and env.List picks the one to print. Scripts get the exact
// byte count, while the table gets the rounded text from Megabytes.
Error ListBackups(Env& env) {
  const std::string dir = env.cfg.backup.Directory();
  auto archives = TRY(backup::List(dir));
  // Starting from an explicit array makes an empty listing print as [] in JSON rather than null.
  Json rows = Json::array();
  Table table({"ARCHIVE", "TAKEN", "SIZE"});
  for (const auto& a : archives) {
    const std::string& s = a.stamp;  // YYYYMMDD-HHMMSS
    // The pieces are cut by position, skipping the dash at index 8: 20240309-141500 becomes
    // "2024-03-09 14:15:00". A stamp shorter than 13 characters would make the last substr throw,
    // which Main turns into an error line.
    const std::string taken = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " +
                              s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2);
    rows.push_back(Json{{"path", a.path}, {"taken", taken}, {"bytes", a.bytes}});
    table.Add({a.path, taken, Megabytes(a.bytes)});
  }
  env.List(rows, table, Sprintf("No backups in %s yet.\n", dir));
  return {};
}

Error Backup(Env& env, const Invocation& inv) {
  // Listing returns here, before any option is set or archive made, so --list writes nothing.
  if (inv.Has("list")) return ListBackups(env);
  const config::BackupConfig& b = env.cfg.backup;
  backup::Options o;
  // Main has opened the database before this runs, because the command leaves opens_database at
  // true. env keeps ownership; the option holds only a plain pointer.
  o.db = env.db.get();
  o.dir = b.Directory();
  o.include_files = b.include_files;
  o.files_dir = env.cfg.bbs.files_dir;
  o.keep_daily = b.Daily();
  o.keep_weekly = b.Weekly();
  o.now = SystemClock().Now();
  auto made = TRY(backup::Make(o));
  // TRY has already returned on failure, so the activity log gets this line only for a backup that
  // was made. The archive itself cannot contain the line.
  env.Audit("made the backup %s", made.path);
  std::string text = Sprintf("Wrote %s (%s, %d stored file(s)).", made.path,
                             Megabytes(made.bytes), made.files);
  if (!made.removed.empty()) {
    text += Sprintf("\nRotation removed %d older backup(s): %s.", made.removed.size(),
                    Join(made.removed, ", "));
  }
  env.Done(text, Json{{"path", made.path},
                      {"bytes", made.bytes},
                      {"files", made.files},
                      {"removed", made.removed}});
  return {};
}

// The daemons that run on this database now, by the service list.
Result<std::vector<std::string>> RunningDaemons(const std::string& db_path) {
  std::vector<std::string> running;
  // With no database file there is no service list to read, and the empty result lets a restore go
  // ahead where no database exists yet. Opening first would create an empty file.
  if (!FileExists(db_path)) return running;
  auto database = db::Open(db_path);
  if (!database) return Errorf("opening database: %w", database.error());
  services::Store registry(**database);
  auto rows = registry.List();
  (*database)->Close();
  // The error is looked at only after Close, so the database is closed on both paths before
  // Restore replaces the file.
  if (!rows) return rows.error();
  const std::int64_t now = SystemClock().NowUnixMillis();
  for (const auto& r : *rows) {
    // rfind with position 0 is a starts-with test: rows named "door:..." are passed over and do
    // not block a restore.
    if (r.Name.rfind("door:", 0) != 0 && ServiceRunning(r, now)) running.push_back(r.Name);
  }
  return running;
}

// The order matters: the archive must exist and no daemon may be running before backup::Restore
// touches anything. args[0] is present because Main enforces min_args of 1.
Error Restore(Env& env, const Invocation& inv) {
  const std::string& archive = inv.args[0];
  if (!FileExists(archive)) return Errorf("no archive at %s", archive);
  const std::string& db_path = env.cfg.database.path;
  auto running = TRY(RunningDaemons(db_path));
  if (!running.empty()) {
    return Errorf(
        "%s still running on %s (see bbsctl status); stop it first (systemctl stop "
        "quorvalis-bbs quorvalis-mailer)",
        Join(running, " and "), db_path);
  }
  backup::RestoreOptions o;
  o.archive = archive;
  o.db_path = db_path;
  o.files_dir = env.cfg.bbs.files_dir;
  o.now = SystemClock().Now();
  auto done = TRY(backup::Restore(o));
  // The restored database is the one the line belongs in.
  if (auto database = db::Open(db_path); database) {
    applog::Store log(**database);
    (void)log.Insert("bbsctl", applog::kLevelInfo, Sprintf("restored the backup %s", archive));
    (*database)->Close();
  }
  std::string text = Sprintf("Restored %s into %s (integrity check: ok", archive, db_path);
  // Both branches close the parenthesis opened in the line before; the file count appears only
  // when files were restored.
  text += done.files > 0 ? Sprintf("; %d stored file(s) into %s).", done.files, o.files_dir)
                         : std::string(").");
  if (!done.kept_db.empty()) text += Sprintf("\nThe database that was there is kept as %s.", done.kept_db);
  if (!done.kept_files.empty()) {
    text += Sprintf("\nThe files that were there are kept in %s.", done.kept_files);
  }
  env.Done(text, Json{{"archive", archive},
                      {"database", db_path},
                      {"files", done.files},
                      {"kept_database", done.kept_db},
                      {"kept_files", done.kept_files}});
  return {};
}

}  // namespace

void AddBackupCommands(std::vector<Command>& out) {
  out.push_back({"backup",
                 "",
                 "[--list]",
                 "Back the running board up into backup.dir, or list the backups there",
                 "Copies the database while bbs and mailer keep running (and, with\n"
                 "backup.include_files, the file areas' stored files) into one archive\n"
                 "quorvalis-backup-YYYYMMDD-HHMMSS.zip in backup.dir, then keeps the newest\n"
                 "of the last backup.keep_daily days and backup.keep_weekly weeks.\n"
                 "  --list  list the backups in backup.dir, newest first\n",
                 {},
                 {"list"},
                 0,
                 0,
                 Backup});
  Command restore{"restore",
                  "",
                  "ARCHIVE",
                  "Put a backup in place of the database (and files) while the daemons are stopped",
                  "Refuses while bbs or mailer runs on the database. Checks the archive's copy\n"
                  "(PRAGMA integrity_check), keeps the current database and file directory\n"
                  "aside as <name>.before-restore-<time>, and puts the copies in their place.\n",
                  {},
                  {},
                  1,
                  1,
                  Restore};
  // Main then neither demands an existing database nor holds one open while the file is replaced.
  // The price is that env.db is null inside Restore.
  restore.opens_database = false;
  out.push_back(std::move(restore));
}

}  // namespace quorvalis::ctl
