// Rows that each own one file on disk (BinkP session transcripts, the inbound
// archive): the file is created first, under a name stamped with the time it
// was begun, its size goes into the row when it is complete, and it goes
// together with its row once older than the store's retention.
//
// Thread-safety: a Retention, and a RowFileStore's retention, may be read and
// set from any number of threads. The functions keep no state; they hold the
// database mutex only for their statements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "db/db.h"

namespace quorvalis::db {

// How long a store keeps its rows; the nightly loop may change it while
// sessions read it. An age that is not positive leaves it as it was.
class Retention {
 public:
  Retention(std::chrono::nanoseconds fallback, std::chrono::nanoseconds age)
      : nanos_(fallback.count()) {
    Set(age);
  }
  void Set(std::chrono::nanoseconds age) {
    if (age.count() > 0) nanos_.store(age.count());
  }
  std::chrono::nanoseconds Get() const { return std::chrono::nanoseconds(nanos_.load()); }

 private:
  std::atomic<std::int64_t> nanos_;
};

// A file begun for a row.
struct RowFile {
  int fd = -1;
  std::string path;
};

// Creates dir when missing and in it "<nanoseconds since the epoch>-<name>"
// (truncated if it exists; rw-rw-rw- before the umask). Errors read
// "<prefix>: creating <dir or path>: ...".
Result<RowFile> CreateRowFile(std::string_view prefix, const std::string& dir,
                              std::chrono::system_clock::time_point now, std::string_view name);

// Closes a complete row file (fd is -1 afterwards) and returns its size. When
// the size cannot be read, fd stays open and the error reads
// "<prefix>: stat <path>: ..."; a failed close "<prefix>: close <path>: ...".
Result<std::int64_t> CloseRowFile(std::string_view prefix, int& fd, const std::string& path);

// Deletes the rows of table (transcripts, the inbound archive) whose TIMESTAMP
// column time_column is more than age before now, and each row's file at
// storage_path; a dry run only counts them. Only the rows in that time range
// are read (time_column needs an index). Table and column come from the
// caller's code, never from outside input; errors read "<prefix>: ...".
Result<std::int64_t> PruneRowsWithFiles(Database& db, std::string_view prefix,
                                        std::string_view table, std::string_view time_column,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::nanoseconds age, bool dry_run);

// What a store of such rows has in common: the database, the directory of
// the files, the clock that stamps their names, and the retention after which
// they go. The derived store reads and writes its own rows.
class RowFileStore {
 public:
  const std::string& dir() const { return dir_; }
  // The age after which Prune removes rows; the nightly loop may change it
  // while sessions run. Ignored unless positive.
  void SetRetention(std::chrono::nanoseconds age) { retention_.Set(age); }
  std::chrono::nanoseconds Retention() const { return retention_.Get(); }
  // Removes rows and files older than age; a dry run only counts them.
  Result<std::int64_t> PruneOlderThan(Clock::TimePoint now, std::chrono::nanoseconds age,
                                      bool dry_run) {
    return PruneRowsWithFiles(db_, table_.error_prefix, table_.name, table_.time_column, now, age,
                              dry_run);
  }
  Result<std::int64_t> Prune(Clock::TimePoint now) {
    return PruneOlderThan(now, Retention(), false);
  }

 protected:
  // The rows' table and its TIMESTAMP column, and the prefix of error texts.
  struct Table {
    std::string_view error_prefix, name, time_column;
  };
  // fallback is the retention when age is not positive.
  RowFileStore(Table table, Database& db, std::string dir, const Clock& clock,
               std::chrono::nanoseconds fallback, std::chrono::nanoseconds age)
      : db_(db), clock_(clock), table_(table), dir_(std::move(dir)), retention_(fallback, age) {}
  ~RowFileStore() = default;

  // A new file for a row, named after the clock's time and name.
  Result<RowFile> CreateFile(std::string_view name) {
    return CreateRowFile(table_.error_prefix, dir_, clock_.Now(), name);
  }

  Database& db_;
  const Clock& clock_;

 private:
  Table table_;
  std::string dir_;
  db::Retention retention_;
};

}  // namespace quorvalis::db
