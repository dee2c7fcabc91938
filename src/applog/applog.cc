/*
 * Sends log entries to the standard log and the database, and trims the table to its newest rows.
 * A logger prints first and then inserts if it has a store, so a failed insert costs only the row
 * and is itself printed.
 */
#include "applog/applog.h"

#include <cstdlib>

#include "base/stdlog.h"

namespace quorvalis::applog {

namespace {
constexpr const char* kTrimSQL =
    "DELETE FROM logs WHERE id NOT IN (SELECT id FROM logs ORDER BY id DESC LIMIT ?)";
}  // namespace

Error Store::Insert(std::string_view source, std::string_view level, std::string_view message) {
  auto r = db_.Run("INSERT INTO logs (source, level, message) VALUES (?, ?, ?)", source, level,
                   message);
  if (!r) return Errorf("applog: insert: %w", r.error());
  // fetch_add returns the old count, so each insert gets its own number and one thread alone
  // reaches 50, 100 and so on.
  std::int64_t n = inserts_.fetch_add(1) + 1;
  if (n % trimEvery == 0) {
    auto t = db_.Run(kTrimSQL, MaxRows());
    if (!t) return Errorf("applog: trim: %w", t.error());
  }
  return {};
}

Result<std::int64_t> Store::Trim(std::int64_t keep, bool dry_run) {
  std::int64_t count = 0;
  Error err = db_.QueryRow("SELECT COUNT(*) FROM logs", [&](const db::Row& r) { count = r.Int(0); });
  if (err.failed()) return Errorf("applog: count: %w", err);
  if (count <= keep) return std::int64_t{0};
  if (dry_run) return count - keep;
  auto r = db_.Run(kTrimSQL, keep);
  if (!r) return Errorf("applog: trim: %w", r.error());
  // Worked out from the count above, not from the delete: 15 rows with keep 10 give 5.
  return count - keep;
}

void Logger::Write(std::string_view level, const std::string& message) {
  StdLog(Sprintf("[%s] %s", level, message));
  if (!store_) return;
  Error err = store_->Insert(source_, level, message);
  // The store's errors already begin with "applog: ".
  if (err.failed()) StdLog(err.Text());
}

void Logger::Exit(int status) {
  // Other threads may still be running: leave without static destructors.
  std::_Exit(status);
}

}  // namespace quorvalis::applog
