// Rows that each own one file on disk (BinkP session transcripts, the inbound
// archive): the file is created first, under a name stamped with the time it
// was begun, its size goes into the row when it is complete, and it goes
// together with its row once older than the store's retention.
//
// Thread-safety: a Retention may be read and set from any number of threads.
// The functions keep no state; they hold the database mutex only for their
// statements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quorvalis::db
