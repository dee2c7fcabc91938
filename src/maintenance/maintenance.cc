#include "maintenance/maintenance.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "binkplog/binkplog.h"
#include "file/file.h"
#include "message/message.h"

namespace quorvalis::maintenance {

namespace {

constexpr auto kDay = std::chrono::hours(24);
// Pages moved per step of an incremental compaction: a few MiB, so each step
// holds the write lock for a moment only.
constexpr int kCompactPages = 1024;
// The connection's usual busy wait, restored after a checkpoint attempt.
constexpr int kBusyWaitMillis = 5000;
// A checkpoint attempt waits this long for readers, holding the write lock
// meanwhile; the attempts themselves are spaced by checkpointPause.
constexpr int kCheckpointBusyMillis = 100;
// The log restart between two write batches waits less: a reader that is not
// done by then only puts it off to the next batch.
constexpr int kRestartBusyMillis = 20;
// How long one deletion batch should hold the write lock (a hundredth of the
// busy wait other writers get); the batch size follows the time the last one
// took, between these bounds.
constexpr auto kBatchHold = std::chrono::milliseconds(50);
constexpr int kMinDeleteBatch = 20;

using Arg = db::Value;

Result<std::int64_t> QueryCount(db::Database& db, const std::string& sql,
                                const std::vector<Arg>& args) {
  return db.With([&](db::Tx& tx) -> Result<std::int64_t> {
    db::Stmt st = TRY(tx.Prepare(sql));
    st.BindValues(args);
    if (!TRY(st.Step())) return std::int64_t{0};
    return st.row().Int(0);
  });
}

Result<std::vector<std::int64_t>> QueryIDs(db::Database& db, const std::string& sql,
                                           const std::vector<Arg>& args) {
  return db.With([&](db::Tx& tx) -> Result<std::vector<std::int64_t>> {
    db::Stmt st = TRY(tx.Prepare(sql));
    st.BindValues(args);
    std::vector<std::int64_t> ids;
    while (TRY(st.Step())) ids.push_back(st.row().Int(0));
    return ids;
  });
}

std::int64_t FileSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::string CutoffText(Clock::TimePoint now, std::chrono::hours age) {
  return FormatTimestamp(now - age);
}

struct CheckpointResult {
  std::int64_t busy = 0, log = 0, checkpointed = 0;
};

Result<CheckpointResult> Checkpoint(db::Tx& tx, const char* mode) {
  CheckpointResult c;
  TRY(tx.QueryRow(Sprintf("PRAGMA wal_checkpoint(%s)", mode), [&](const db::Row& row) {
    c.busy = row.Int(0);
    c.log = row.Int(1);
    c.checkpointed = row.Int(2);
  }));
  return c;
}

// The log is first copied into the file without blocking other writers, so
// that the blocking checkpoint (RESTART or TRUNCATE) has next to nothing left
// to copy and sync while it holds the write lock; busy_millis bounds its wait
// for other connections, also under the write lock.
Result<CheckpointResult> CheckpointOnce(db::Database& db, const char* mode, int busy_millis) {
  return db.With([&](db::Tx& tx) -> Result<CheckpointResult> {
    TRY(Checkpoint(tx, "PASSIVE"));
    sqlite3_busy_timeout(tx.raw(), busy_millis);
    auto c = Checkpoint(tx, mode);
    sqlite3_busy_timeout(tx.raw(), kBusyWaitMillis);
    return c;
  });
}

// After every write batch. With both daemons writing and reading, the log
// rarely finds a moment to start over by itself, and then it grows by every
// batch: to hundreds of MiB, whose truncation takes the write lock for a
// second, and past the auto-checkpoint size every post of a caller on the
// bbs stops to copy it. A restart right after the batch keeps it at one
// batch. Failing or busy, it is simply tried again after the next batch.
void KeepLogShort(db::Database& db) { (void)CheckpointOnce(db, "RESTART", kRestartBusyMillis); }

// The next batch size from how long the last batch of `size` rows held the
// write lock: shrunk in proportion when over kBatchHold, grown again when
// well under it.
int NextBatch(int size, std::chrono::steady_clock::duration took) {
  if (took > kBatchHold) {
    auto scaled = static_cast<std::int64_t>(size) * kBatchHold / took;
    return std::max(kMinDeleteBatch, static_cast<int>(scaled));
  }
  if (took < kBatchHold / 2) return std::min(kDeleteBatch, size * 2);
  return size;
}

struct MessageArea {
  std::int64_t id = 0;
  std::string tag;
  bool hidden = false;
  int keep_days = 0;
  int keep_max = 0;
};

Error PruneMessages(const Context& ctx, const Deps& d, const config::MaintenanceConfig& m,
                    Clock::TimePoint now, bool dry_run, Report& r) {
  std::vector<MessageArea> areas;
  TRY(d.DB->Query("SELECT id, tag, hidden, keep_days, keep_max FROM message_areas ORDER BY tag",
                  [&](const db::Row& row) {
                    areas.push_back({row.Int(0), row.Text(1), row.Bool(2),
                                     static_cast<int>(row.Int(3)), static_cast<int>(row.Int(4))});
                  }));
  const std::string min_cutoff = CutoffText(now, MinAge);
  for (const MessageArea& a : areas) {
    int age = a.keep_days != 0 ? a.keep_days : (a.hidden ? m.DataAreaDays() : m.MessageDays());
    int max = a.keep_max != 0 ? a.keep_max : m.MessageMax();
    std::vector<std::string> conditions;
    std::vector<Arg> condition_args;
    if (age > 0) {
      conditions.push_back("substr(posted_at, 1, 19) < ?");
      condition_args.push_back(CutoffText(now, kDay * age));
    }
    if (max > 0) {
      conditions.push_back(
          "id NOT IN (SELECT id FROM messages WHERE area_id = ? ORDER BY id DESC LIMIT ?)");
      condition_args.push_back(a.id);
      condition_args.push_back(static_cast<std::int64_t>(max));
    }
    if (conditions.empty()) continue;
    // "posted_at < ?" repeats the age floor in a form the (area_id,
    // posted_at) index can use: a text whose first 19 characters sort
    // before the 19-character cutoff sorts before it whole.
    std::string selection =
        "area_id = ? AND posted_at < ? AND NOT (from_user_id IS NOT NULL AND sent_at IS NULL) "
        "AND substr(posted_at, 1, 19) < ? AND (" +
        Join(conditions, " OR ") + ")";
    std::vector<Arg> args{a.id, min_cutoff, min_cutoff};
    args.insert(args.end(), condition_args.begin(), condition_args.end());

    std::int64_t n = 0;
    if (dry_run) {
      auto count = QueryCount(*d.DB, "SELECT COUNT(*) FROM messages WHERE " + selection, args);
      if (!count) return Errorf("area %s: %w", a.tag, count.error());
      n = *count;
    } else {
      // Short batches: each is one write transaction, so a caller posting on
      // the bbs waits for one batch at most, never for the whole area.
      const std::string pick = "SELECT id FROM messages WHERE " + selection + " LIMIT ?";
      std::vector<Arg> pick_args = args;
      pick_args.push_back(std::int64_t{0});
      for (int batch = kDeleteBatch;;) {
        pick_args.back() = std::int64_t{batch};
        auto ids = QueryIDs(*d.DB, pick, pick_args);
        if (!ids) return Errorf("area %s: %w", a.tag, ids.error());
        if (ids->empty()) break;
        const auto began = std::chrono::steady_clock::now();
        auto deleted = d.Messages->DeleteMessages(*ids);
        if (!deleted) return Errorf("area %s: %w", a.tag, deleted.error());
        n += *deleted;
        const auto took = std::chrono::steady_clock::now() - began;
        KeepLogShort(*d.DB);
        if (static_cast<int>(ids->size()) < batch) break;
        batch = NextBatch(batch, took);
        // A daemon shutting down should not wait for a large clean-up.
        if (ctx.Done()) return ctx.Err();
      }
    }
    if (n > 0) {
      r.Messages += n;
      r.MessageAreas.push_back({a.tag, n});
    }
  }
  return {};
}

Error PruneFiles(const Deps& d, const config::MaintenanceConfig& m, Clock::TimePoint now,
                 bool dry_run, Report& r) {
  std::vector<file::Area> areas = TRY(d.Files->AllAreas());
  auto pending = TRY(d.Files->queryAreas(Sprintf(
      "SELECT %s FROM file_areas WHERE pending = 1 ORDER BY created_at", file::kAreaColumns)));
  areas.insert(areas.end(), pending.begin(), pending.end());
  for (const file::Area& a : areas) {
    int days = a.KeepDays != 0 ? a.KeepDays : m.FileDays();
    if (days <= 0) continue;
    auto files = TRY(d.Files->ListFiles(a.ID));
    for (const file::File& f : files) {
      if (now - f.UploadedAt <= kDay * days) continue;
      if (!dry_run) {
        // The row goes before the bytes: a crash in between leaves a stray
        // file, never a listed file that cannot be downloaded.
        if (Error err = d.Files->DeleteFile(f.ID); err.failed()) {
          return Errorf("%s/%s: %w", a.Tag, f.Filename, err);
        }
      }
      r.Files++;
      r.FileBytes += f.SizeBytes;
    }
  }
  return {};
}

Result<std::int64_t> PruneNetmail(const Deps& d, const config::MaintenanceConfig& m,
                                  Clock::TimePoint now, bool dry_run) {
  int days = m.NetmailDays();
  if (days <= 0) return std::int64_t{0};
  const std::string selection =
      "read_at IS NOT NULL AND substr(posted_at, 1, 19) < ? AND "
      "NOT (to_user_id IS NULL AND to_address != '' AND sent_at IS NULL)";
  const std::vector<Arg> args{CutoffText(now, kDay * days)};
  if (dry_run)
    return QueryCount(*d.DB, "SELECT COUNT(*) FROM netmail_messages WHERE " + selection, args);
  const std::string del = Sprintf(
      "DELETE FROM netmail_messages WHERE id IN (SELECT id FROM netmail_messages WHERE %s "
      "LIMIT %d)",
      selection, kDeleteBatch);
  std::int64_t total = 0;
  for (;;) {
    std::int64_t n = TRY(d.DB->With([&](db::Tx& tx) -> Result<std::int64_t> {
      db::Stmt st = TRY(tx.Prepare(del));
      st.BindValues(args);
      while (TRY(st.Step())) {
      }
      return static_cast<std::int64_t>(sqlite3_changes64(tx.raw()));
    }));
    total += n;
    KeepLogShort(*d.DB);
    if (n < kDeleteBatch) break;
  }
  return total;
}

Result<std::int64_t> PragmaInt(db::Database& db, const char* pragma) {
  std::int64_t v = 0;
  TRY(db.QueryRow(pragma, [&](const db::Row& row) { v = row.Int(0); }));
  return v;
}

// Frees the file's unused pages. A database kept in incremental mode gives
// them back in short steps; any other is rebuilt once (and switched to that
// mode by the rebuild).
Result<bool> RebuildIfSparse(db::Database& db) {
  std::int64_t pages = TRY(PragmaInt(db, "PRAGMA page_count"));
  std::int64_t free_pages = TRY(PragmaInt(db, "PRAGMA freelist_count"));
  if (pages <= 0 || free_pages * 10 < pages) return false;
  if (TRY(PragmaInt(db, "PRAGMA auto_vacuum")) == 2) {
    const std::string step = Sprintf("PRAGMA incremental_vacuum(%d)", kCompactPages);
    while (free_pages > 0) {
      TRY(db.Exec(step));
      KeepLogShort(db);
      std::int64_t left = TRY(PragmaInt(db, "PRAGMA freelist_count"));
      if (left >= free_pages) break;  // nothing more can be given back
      free_pages = left;
    }
    return true;
  }
  TRY(db.Exec("PRAGMA auto_vacuum = INCREMENTAL"));
  TRY(db.Exec("VACUUM"));
  return true;
}

Result<bool> compact(const Context& ctx, const Deps& d) {
  bool vacuumed = TRY(RebuildIfSparse(*d.DB));
  for (int attempt = 1; attempt <= checkpointTries; attempt++) {
    CheckpointResult c = TRY(CheckpointOnce(*d.DB, "TRUNCATE", kCheckpointBusyMillis));
    if (c.busy == 0) return vacuumed;
    if (attempt == checkpointTries) break;
    if (!d.wait(ctx, checkpointPause)) return ctx.Err();
  }
  return Errorf("the WAL could not be emptied: the database stayed busy");
}

void Note(Report& r, std::string_view prefix, const Error& err) {
  if (err.failed()) r.Errors.push_back(Sprintf("%s: %v", prefix, err));
}

// A step's count (or flag) into its report field, or its failure noted.
template <class T>
void Note(Report& r, std::string_view prefix, const Result<T>& got, T& field) {
  if (got) {
    field = *got;
  } else {
    Note(r, prefix, got.error());
  }
}

}  // namespace

std::string FormatRFC3339(Clock::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  CivilTime local = ToCivil(secs, Zone::Local());
  std::string out = FormatTime("%Y-%m-%dT%H:%M:%S", secs, Zone::Local());
  if (nanos > 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = static_cast<long>(local.utc_offset.count() / 60);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 60, off % 60);
}

std::string Report::Summary() const {
  constexpr double kMB = 1048576.0;
  std::string s = Sprintf(
      "%d message(s), %d file(s) (%.1f MB), %d netmail, %d log entries, %d transcript(s), %d "
      "archived file(s)",
      Messages, Files, static_cast<double>(FileBytes) / kMB, Netmail, Logs, Transcripts, Archive);
  if (DBBytesBefore > 0) {
    s += Sprintf("; database %.1f -> %.1f MB", static_cast<double>(DBBytesBefore) / kMB,
                 static_cast<double>(DBBytesAfter) / kMB);
    if (Vacuumed) s += " (compacted)";
    s += Sprintf(", WAL %.1f MB", static_cast<double>(WALBytes) / kMB);
  }
  return s;
}

std::string Report::ToJSON() const {
  nlohmann::json areas = nlohmann::json::array();
  for (const AreaCount& a : MessageAreas) areas.push_back({{"tag", a.tag}, {"count", a.count}});
  nlohmann::json j = {
      {"dry_run", DryRun},
      {"started_at", FormatRFC3339(StartedAt)},
      {"seconds", Seconds},
      {"messages", Messages},
      {"message_areas", areas},
      {"files", Files},
      {"file_bytes", FileBytes},
      {"netmail", Netmail},
      {"logs", Logs},
      {"transcripts", Transcripts},
      {"archive", Archive},
      {"db_bytes_before", DBBytesBefore},
      {"db_bytes_after", DBBytesAfter},
      {"wal_bytes", WALBytes},
      {"vacuumed", Vacuumed},
      {"errors", Errors},
  };
  // Texts from the database may hold bytes that are not UTF-8: replace them
  // rather than fail to record the run.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Report Run(const Context& ctx, const Deps& d, const config::MaintenanceConfig& m, bool dry_run) {
  Report r;
  r.DryRun = dry_run;
  const Clock::TimePoint now = d.clock->Now();
  r.StartedAt = now;
  const auto began = std::chrono::steady_clock::now();
  r.DBBytesBefore = FileSize(d.DBPath);

  if (d.DB && d.Messages) Note(r, "messages", PruneMessages(ctx, d, m, now, dry_run, r));
  if (d.Files) Note(r, "files", PruneFiles(d, m, now, dry_run, r));
  if (d.DB) Note(r, "netmail", PruneNetmail(d, m, now, dry_run), r.Netmail);
  if (d.Logs) Note(r, "log", d.Logs->Trim(m.LogRows(), dry_run), r.Logs);
  if (d.SessionLog) {
    Note(r, "transcripts", d.SessionLog->PruneOlderThan(now, kDay * m.TranscriptDays(), dry_run),
         r.Transcripts);
  }
  if (d.Archive) {
    Note(r, "inbound archive", d.Archive->PruneOlderThan(now, kDay * m.ArchiveDays(), dry_run),
         r.Archive);
  }
  if (d.DB && !dry_run && m.VacuumAfter()) {
    Note(r, "compacting the database", compact(ctx, d), r.Vacuumed);
  }

  r.DBBytesAfter = FileSize(d.DBPath);
  r.WALBytes = d.DBPath.empty() ? 0 : FileSize(d.DBPath + "-wal");
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return r;
}

Error Save(db::Database& db, const Report& report) {
  auto n = db.Run("INSERT INTO maintenance_runs (ran_at, report) VALUES (?, ?)",
                  Clock::UnixMillis(report.StartedAt), report.ToJSON());
  if (!n) return n.error();
  return {};
}

Result<bool> RanOn(db::Database& db, Clock::TimePoint t) {
  cctz::civil_day day(ToCivil(t, Zone::Local()).civil);
  auto start = FromCivil(cctz::civil_second(day), Zone::Local());
  auto end = FromCivil(cctz::civil_second(day + 1), Zone::Local());
  std::int64_t count = 0;
  TRY(db.QueryRow(
      "SELECT COUNT(*) FROM maintenance_runs WHERE ran_at >= ? AND ran_at < ?",
      [&](const db::Row& row) { count = row.Int(0); }, Clock::UnixMillis(start),
      Clock::UnixMillis(end)));
  return count > 0;
}

bool NightlyCheck(const Context& ctx, const SettingsSource& settings, applog::Logger& log,
                  const Deps& d) {
  config::MaintenanceConfig m = settings();
  ApplyLimits(m, d);
  if (!m.enabled || !d.DB) return false;
  const Clock::TimePoint now = d.clock->Now();
  if (ToCivil(now, Zone::Local()).civil.hour() != m.RunHour()) return false;
  auto ran = RanOn(*d.DB, now);
  if (!ran || *ran) return false;
  Report r = Run(ctx, d, m, false);
  if (Error err = Save(*d.DB, r); err.failed()) log.Warn("maintenance: recording the run: %v", err);
  log.Info("maintenance: deleted %s", r.Summary());
  for (const std::string& e : r.Errors) log.Warn("maintenance: %s", e);
  return true;
}

void Nightly(const Context& ctx, const SettingsSource& settings, applog::Logger& log,
             const Deps& d, const std::function<void()>& each_tick) {
  do {
    NightlyCheck(ctx, settings, log, d);
    if (each_tick) each_tick();
  } while (ctx.Wait(kCheckEvery));
}

}  // namespace quorvalis::maintenance
