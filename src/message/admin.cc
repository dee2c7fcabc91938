// The sysop's view of message areas: all of them, and the two flags that
// keep an area away from callers (pending approval, hidden).
#include "base/format.h"
#include "message/message.h"

namespace quorvalis::message {

Result<std::vector<Area>> Store::AreasForSysop() {
  return QueryAreas(
      "SELECT id, tag, name, description, network, min_sl_read, min_sl_write, sort_order, "
      "created_at, pending, hidden, keep_days, keep_max FROM message_areas "
      "ORDER BY network, sort_order, name");
}

namespace {

Error SetFlag(db::Database& db, std::string_view sql, std::int64_t value, std::int64_t area_id,
              std::string_view what) {
  auto changed = db.Run(sql, value, area_id);
  if (!changed) return Errorf("message: %s area %d: %w", what, area_id, changed.error());
  if (*changed == 0) return Error(ErrAreaNotFound);
  return {};
}

}  // namespace

Error Store::Approve(std::int64_t area_id) {
  return SetFlag(db_, "UPDATE message_areas SET pending = ? WHERE id = ?", 0, area_id, "approve");
}

Error Store::SetHidden(std::int64_t area_id, bool hidden) {
  return SetFlag(db_, "UPDATE message_areas SET hidden = ? WHERE id = ?", hidden ? 1 : 0, area_id,
                 hidden ? "hide" : "unhide");
}

}  // namespace quorvalis::message
