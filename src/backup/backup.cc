/*
 * Writes, lists, rotates and restores zip archives that hold a copy of the database and, if asked,
 * the stored files. Make builds an archive in a work directory, renames it into place once
 * complete, then deletes what Expired picks from List. Restore checks the entry names and an
 * extracted database copy before it moves the current data aside. Schedule::Check decides from the
 * hour and the archives already present when to call Make. The local-time stamp in an archive's
 * name links these steps: sorting, rotation and the once-a-day test read it, not the file's own
 * times.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "kit/zip/zip.h"

namespace quorvalis::backup {

namespace fs = std::filesystem;

namespace {

// Stored files of any size pass; a database copy too.
constexpr std::uint64_t kNoBound = ~std::uint64_t{0};

// The fields run from year down to second, so comparing two stamps as text compares their local
// times. Two archives begun in the same second would get the same name.
std::string Stamp(Clock::TimePoint t) { return FormatTime("%Y%m%d-%H%M%S", t, Zone::Local()); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD-HHMMSS" of an archive's name; nullopt for any other name.
std::optional<std::string> StampOf(std::string_view name) {
  // Checking the length first keeps every substr below in range; 15 is 8 date digits, a hyphen and
  // 6 time digits.
  if (name.size() != kNamePrefix.size() + 15 + kNameSuffix.size()) return std::nullopt;
  if (name.substr(0, kNamePrefix.size()) != kNamePrefix) return std::nullopt;
  if (name.substr(name.size() - kNameSuffix.size()) != kNameSuffix) return std::nullopt;
  std::string_view stamp = name.substr(kNamePrefix.size(), 15);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return std::nullopt;
  }
  return std::string(stamp);
}

// Days since 1970-01-01 of a stamp's date, and its week (weeks begin on
// Monday; 1970-01-01 was a Thursday).
long DayNumber(const std::string& stamp) {
  // StampOf checks digits, not ranges. civil_day carries excess fields over, so month 13 counts as
  // January of the next year and still yields a number.
  auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
  return static_cast<long>(cctz::civil_day(num(0, 4), num(4, 2), num(6, 2)) -
                           cctz::civil_day(1970, 1, 1));
}
long WeekNumber(const std::string& stamp) {
  // The shift by 3 puts Mondays on multiples of 7: Sunday 1970-01-04 is day 3, so 6 / 7 gives week
  // 0, and the Monday after it gives 7 / 7 = 1. Below zero, plain division would round towards
  // zero and merge two weeks; subtracting 6 first rounds down, so -1 gives week -1.
  long d = DayNumber(stamp) + 3;
  return d >= 0 ? d / 7 : (d - 6) / 7;
}

// A rename works only within one file system, which is why callers build the new file in or below
// the directory it ends up in. An existing file at the target is replaced.
Error RenamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error::FromErrno(ec.value(), "rename " + from + " " + to);
  return {};
}

// An archive entry below "files/" as a relative path that stays below the
// file directory; nullopt for anything else (absolute, "..", empty parts).
std::optional<std::string> SafeRelative(std::string_view rel) {
  // Make applies this test too, so it stores no file under a name that Restore would refuse.
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  for (const std::string& part : Split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return std::string(rel);
}

// Streams entry index of the archive into a new file at path (mode before
// the umask).
Error Extract(zip::Reader& reader, size_t index, const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    return Error::FromErrno(errno, "open " + path);
  }
  auto n = reader.Stream(index, kNoBound, [&](std::string_view piece) -> Error {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      return Error::FromErrno(errno, "write " + path);
    }
    return {};
  });
  // fflush hands the buffered bytes to the kernel and fsync puts them on disk, so a full disk
  // shows up here and not after the file is in use. errno is saved because fclose may overwrite
  // it.
  const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  const int flush_errno = errno;
  std::fclose(out);
  if (!n) return n.error();
  if (!flushed) return Error::FromErrno(flush_errno, "write " + path);
  return {};
}

// Removes what runs cut short left behind.
void RemovePartials(const std::string& dir) {
  std::error_code ec;
  // An unreadable directory yields no entries and no error here. Make calls this before creating
  // its own work directory; a second Make running in the same directory would lose its work to
  // this loop.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind(".partial-", 0) == 0) {
      (void)RemoveAll(entry.path().string());
    }
  }
}

}  // namespace

// A directory that does not exist yet counts as holding no archives. The result is newest first,
// an order Expired depends on.
Result<std::vector<Archive>> List(const std::string& dir) {
  std::vector<Archive> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error::FromErrno(ec.value(), "read " + dir);
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    auto stamp = StampOf(name);
    std::error_code size_ec;
    if (!stamp || !entry.is_regular_file(size_ec)) continue;
    std::uintmax_t bytes = entry.file_size(size_ec);
    // An archive whose size cannot be read is still listed, with 0 bytes, so rotation still sees
    // it.
    out.push_back({entry.path().string(), name, *stamp, size_ec ? 0 : bytes});
  }
  std::sort(out.begin(), out.end(), [](const Archive& a, const Archive& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  return out;
}

// Takes archives newest first and returns those that neither rule keeps. With both counts at 0 or
// less nothing expires. For example, with keep_daily 2 and keep_weekly 0, two archives of the 10th
// and one each of the 9th and 8th leave the newer one of the 10th and that of the 9th; the other
// two are returned.
std::vector<Archive> Expired(const std::vector<Archive>& archives, int keep_daily,
                             int keep_weekly) {
  if (keep_daily <= 0 && keep_weekly <= 0) return {};
  std::set<long> days, weeks;
  std::vector<Archive> out;
  for (const Archive& a : archives) {
    bool keep = false;
    const long day = DayNumber(a.stamp);
    if (!days.count(day) && static_cast<int>(days.size()) < keep_daily) {
      days.insert(day);
      keep = true;
    }
    days.insert(day);  // an older archive of a day already seen is not that day's
    const long week = WeekNumber(a.stamp);
    // The weekly rule runs even if the daily rule has kept the archive, so one archive can fill a
    // place in both. The newest archive of a week is the one that stands for it.
    if (!weeks.count(week) && static_cast<int>(weeks.size()) < keep_weekly) {
      weeks.insert(week);
      keep = true;
    }
    weeks.insert(week);
    if (!keep) out.push_back(a);
  }
  return out;
}

Result<Made> Make(const Options& o) {
  if (o.db == nullptr) return Error::New("backup: no database");
  if (Error err = MkdirAll(o.dir, 0700); err.failed()) return Errorf("backup: %w", err);
  RemovePartials(o.dir);
  const std::string name = std::string(kNamePrefix) + Stamp(o.now) + std::string(kNameSuffix);
  Made made;
  made.path = PathJoin(o.dir, name);
  // The final rename would silently replace an archive of the same name.
  if (FileExists(made.path)) return Errorf("backup: %s already exists", made.path);
  const std::string work = PathJoin(o.dir, ".partial-" + name);
  if (::mkdir(work.c_str(), 0700) != 0) {
    return Errorf("backup: %w", Error::FromErrno(errno, "mkdir " + work));
  }
  // Runs on every return below. It is declared before the writer and so destroyed after it; on
  // success the archive has already moved out and only the database copy and the directory go.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)RemoveAll(path); }
  } cleanup{work};

  // One read transaction: the copy is the database as of one moment, while
  // both daemons go on writing.
  const std::string copy = PathJoin(work, kDatabaseEntry);
  // SQLite refuses VACUUM inside an open transaction and refuses a target that already has
  // content; the freshly made work directory guarantees the latter.
  if (auto r = o.db->Run("VACUUM INTO ?", copy); !r) {
    return Errorf("backup: copying the database: %w", r.error());
  }
  const std::string partial = PathJoin(work, name);
  auto writer = zip::Writer::Create(partial, 0600);
  if (!writer) return Errorf("backup: writing the archive: %w", writer.error());
  if (Error err = writer->AddFile(kDatabaseEntry, copy); err.failed()) {
    return Errorf("backup: writing the archive: %w", err);
  }
  if (o.include_files && IsDirectory(o.files_dir)) {
    std::error_code ec;
    fs::recursive_directory_iterator it(o.files_dir, fs::directory_options::skip_permission_denied,
                                        ec);
    // A failed increment ends the loop with ec set, and the check after the loop turns that into
    // an error, so a partly read tree does not pass as a full backup.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Links are not followed: only what lives in the file directory.
      std::error_code type_ec;
      // is_regular_file looks through a link to its target, hence the separate test for links.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string rel = fs::relative(it->path(), o.files_dir, type_ec).generic_string();
      if (type_ec || !SafeRelative(rel)) continue;
      if (Error err = writer->AddFile(std::string(kFilesPrefix) + rel, it->path().string());
          err.failed()) {
        return Errorf("backup: writing the archive: %w", err);
      }
      made.files++;
    }
    if (ec) return Errorf("backup: reading %s: %w", o.files_dir, Error::FromErrno(ec.value(), ""));
  }
  if (Error err = writer->Finish(); err.failed()) {
    return Errorf("backup: writing the archive: %w", err);
  }
  // Only a complete archive ever carries the name.
  if (Error err = RenamePath(partial, made.path); err.failed()) {
    return Errorf("backup: %w", err);
  }
  std::error_code size_ec;
  made.bytes = fs::file_size(made.path, size_ec);

  // Rotation starts only once the new archive is in place, so a failed backup deletes no older
  // one. An error from here on is returned although the new archive exists.
  auto all = List(o.dir);
  if (!all) return Errorf("backup: rotating: %w", all.error());
  for (const Archive& a : Expired(*all, o.keep_daily, o.keep_weekly)) {
    // If the clock was set back, an archive with a later stamp can make the new one count as
    // expired.
    if (a.path == made.path) continue;
    if (Error err = RemoveFile(a.path); err.failed()) return Errorf("backup: rotating: %w", err);
    made.removed.push_back(a.name);
  }
  return made;
}

// Everything that can be checked is checked before the current data is touched. After that, steps
// are not rolled back: on an error the data moved aside stays under its new name.
Result<Restored> Restore(const RestoreOptions& o) {
  auto reader = zip::Reader::FromFile(o.archive);
  if (!reader) return Errorf("restore: reading %s: %w", o.archive, reader.error());
  std::optional<size_t> database;
  std::vector<std::pair<size_t, std::string>> files;
  const auto& names = reader->Names();
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    if (name == kDatabaseEntry) {
      database = i;
    } else if (name.rfind(kFilesPrefix, 0) == 0 && name.back() != '/') {
      auto rel = SafeRelative(std::string_view(name).substr(kFilesPrefix.size()));
      if (!rel) return Errorf("restore: %s: unsafe entry name %q", o.archive, name);
      files.emplace_back(i, *rel);
    }
  }
  if (!database) return Errorf("restore: %s holds no %s", o.archive, kDatabaseEntry);

  const std::string dir = PathDir(o.db_path);
  if (Error err = MkdirAll(dir, 0700); err.failed()) return Errorf("restore: %w", err);
  const std::string copy = PathJoin(dir, "." + PathBase(o.db_path) + ".restoring");
  // SQLite would take a leftover -wal file as part of the new copy.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)RemoveFile(copy + suffix);
  if (Error err = Extract(*reader, *database, copy, 0600); err.failed()) {
    (void)RemoveFile(copy);
    return Errorf("restore: extracting the database: %w", err);
  }
  {
    auto checked = db::Open(copy);
    if (!checked) {
      (void)RemoveFile(copy);
      return Errorf("restore: opening the copy: %w", checked.error());
    }
    std::vector<std::string> problems;
    Error err = (*checked)->Query("PRAGMA integrity_check",
                                  [&](const db::Row& r) { problems.push_back(r.Text(0)); });
    (*checked)->Close();
    // integrity_check answers with the single row "ok" for a sound database and otherwise with one
    // row per problem, of which the error quotes at most three.
    if (err.failed() || problems != std::vector<std::string>{"ok"}) {
      for (const char* suffix : {"", "-wal", "-shm"}) (void)RemoveFile(copy + suffix);
      if (err.failed()) return Errorf("restore: checking the copy: %w", err);
      if (problems.size() > 3) problems.resize(3);
      return Errorf("restore: the copy fails its integrity check: %s", Join(problems, "; "));
    }
  }

  Restored done;
  const std::string aside = ".before-restore-" + Stamp(o.now);
  if (FileExists(o.db_path)) {
    done.kept_db = o.db_path + aside;
    // The -wal file can hold committed changes that are not in the main file yet, so it must move
    // along. The suffix goes last, giving q.db, then the aside text, then -wal, because SQLite
    // looks for that name beside the renamed database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string from = o.db_path + suffix;
      if (!FileExists(from)) continue;
      if (Error err = RenamePath(from, done.kept_db + suffix); err.failed()) {
        return Errorf("restore: keeping the current database: %w", err);
      }
    }
  }
  if (Error err = RenamePath(copy, o.db_path); err.failed()) {
    return Errorf("restore: putting the copy in place: %w", err);
  }

  // An archive without stored files leaves the current file directory as it is.
  if (!files.empty()) {
    if (IsDirectory(o.files_dir)) {
      done.kept_files = PathClean(o.files_dir) + aside;
      if (Error err = RenamePath(o.files_dir, done.kept_files); err.failed()) {
        return Errorf("restore: keeping the current files: %w", err);
      }
    }
    for (const auto& [index, rel] : files) {
      const std::string target = PathJoin(o.files_dir, rel);
      if (Error err = MkdirAll(PathDir(target), 0755); err.failed()) {
        return Errorf("restore: %w", err);
      }
      if (Error err = Extract(*reader, index, target, 0666); err.failed()) {
        return Errorf("restore: extracting %s: %w", rel, err);
      }
      done.files++;
    }
  }
  return done;
}

Schedule::Schedule(SettingsSource settings, db::Database& db, std::string files_dir,
                   applog::Logger& log, const Clock& clock)
    : settings_(std::move(settings)),
      db_(db),
      files_dir_(std::move(files_dir)),
      log_(log),
      clock_(clock) {}

// Meant to be called repeatedly, at least once within the run hour; true only when this call wrote
// an archive. Settings are fetched on each call, so a change applies at the next one.
bool Schedule::Check() {
  const config::BackupConfig cfg = settings_();
  if (!cfg.On()) return false;
  const Clock::TimePoint now = clock_.Now();
  // Hour, date and archive stamp all come from the one reading of the clock, so they cannot fall
  // on different sides of midnight.
  const int hour = ToCivil(now, Zone::Local()).civil.hour();
  const std::string today = FormatTime("%Y%m%d", now, Zone::Local());
  // After a failure today the run hour no longer matters, only that a later hour has begun. With
  // run hour 3, a failure at 3 allows the next try at 4, and a failure there the next at 5. On
  // another day the run hour applies again.
  const bool failed_today = failed_ && failed_->first == today;
  const bool due = failed_today ? hour > failed_->second : hour == cfg.RunHour();
  if (!due) return false;
  // This stops a second run within the same hour, also after a restart, and an archive made today
  // by other means counts as well. If the listing fails, Make is tried anyway.
  if (auto made = List(cfg.Directory()); made) {
    for (const Archive& a : *made) {
      if (a.stamp.rfind(today, 0) == 0) return false;  // today's is there
    }
  }
  Options o;
  o.db = &db_;
  o.dir = cfg.Directory();
  o.include_files = cfg.include_files;
  o.files_dir = files_dir_;
  o.keep_daily = cfg.Daily();
  o.keep_weekly = cfg.Weekly();
  o.now = now;
  auto made = Make(o);
  if (!made) {
    failed_ = {today, hour};
    log_.Write(applog::kLevelError, Sprintf("%v (trying again next hour)", made.error()));
    return false;
  }
  failed_.reset();
  log_.Info("backup: wrote %s (%.1f MB, %d stored file(s)); rotation removed %d", made->path,
            static_cast<double>(made->bytes) / 1048576.0, made->files, made->removed.size());
  return true;
}

}  // namespace quorvalis::backup
