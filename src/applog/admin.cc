// Reading the activity log back for the sysop.
#include "applog/applog.h"

namespace quorvalis::applog {

Result<std::vector<Entry>> Store::Recent(std::int64_t limit, std::int64_t after_id,
                                         const std::string& source, const std::string& level) {
  std::vector<Entry> out;
  // Source and level are each bound twice, once for the empty test and once for the comparison.
  // The limit cuts from the newest end: ids 1 to 10 with after_id 4 and limit 3 give 10, 9, 8.
  Error err = db_.Query(
      "SELECT id, logged_at, source, level, message FROM logs "
      "WHERE id > ? AND (? = '' OR source = ?) AND (? = '' OR level = ?) "
      "ORDER BY id DESC LIMIT ?",
      [&](const db::Row& r) {
        out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
      },
      after_id, source, source, level, level, limit);
  if (err.failed()) return Errorf("applog: list: %w", err);
  return out;
}

}  // namespace quorvalis::applog
