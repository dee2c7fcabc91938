// The activity log: every entry goes to standard error ("[level] message"
// after the date and time) and into the shared `logs` table, stamped with the
// daemon's source name. The table is trimmed to the newest rows every 50th
// insert. Logging never fails its caller.
//
// Thread-safety: one Store and one Logger per daemon, shared by all threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "db/db.h"

namespace quorvalis::applog {

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

// Rows kept by the automatic trim unless the maintenance settings say otherwise.
inline constexpr std::int64_t kDefaultMaxRows = 5000;
inline constexpr std::int64_t trimEvery = 50;

// One row of the log as read back.
struct Entry {
  std::int64_t ID = 0;
  std::string LoggedAt;  // the stored UTC text
  std::string Source;
  std::string Level;
  std::string Message;
};

class Store {
 public:
  explicit Store(db::Database& db, std::int64_t max_rows = kDefaultMaxRows) : db_(db) {
    SetMaxRows(max_rows);
  }
  // Rows kept by the automatic trim; the nightly loop may change it while
  // other threads log. Ignored unless n > 0.
  void SetMaxRows(std::int64_t n) {
    if (n > 0) max_rows_.store(n);
  }
  std::int64_t MaxRows() const { return max_rows_.load(); }
  // Inserts one row and trims the table after every trimEvery-th insert.
  Error Insert(std::string_view source, std::string_view level, std::string_view message);
  // Deletes (or in a dry run only counts) all but the newest `keep` rows.
  Result<std::int64_t> Trim(std::int64_t keep, bool dry_run);
  // Reading the log back (the command line): rows with an id above
  // after_id, newest first, at most limit; empty source or level match all.
  Result<std::vector<Entry>> Recent(std::int64_t limit, std::int64_t after_id,
                                    const std::string& source, const std::string& level);

 private:
  db::Database& db_;
  std::atomic<std::int64_t> inserts_{0};
  std::atomic<std::int64_t> max_rows_{kDefaultMaxRows};
};

class Logger {
 public:
  // A null store logs to standard error only.
  Logger(Store* store, std::string source) : store_(store), source_(std::move(source)) {}

  template <class... Args>
  void Info(std::string_view fmt, const Args&... args) {
    Write(kLevelInfo, Sprintf(fmt, args...));
  }
  template <class... Args>
  void Warn(std::string_view fmt, const Args&... args) {
    Write(kLevelWarn, Sprintf(fmt, args...));
  }
  // Logs at level "error" and ends the process with exit status 1.
  template <class... Args>
  [[noreturn]] void Fatal(std::string_view fmt, const Args&... args) {
    Write(kLevelError, Sprintf(fmt, args...));
    Exit(1);
  }

  void Write(std::string_view level, const std::string& message);
  const std::string& source() const { return source_; }

 private:
  [[noreturn]] static void Exit(int status);
  Store* store_;
  std::string source_;
};

}  // namespace quorvalis::applog
