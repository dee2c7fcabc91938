// The sysop's view of file areas: all of them, and approving the ones the
// mailer created for unknown file echoes.
#include "base/format.h"
#include "file/file.h"

namespace quorvalis::file {

Result<std::vector<Area>> Store::AreasForSysop() {
  return queryAreas(
      Sprintf("SELECT %s FROM file_areas ORDER BY network, sort_order, name", kAreaColumns));
}

Error Store::Approve(std::int64_t area_id) {
  auto changed = db_.Run("UPDATE file_areas SET pending = 0 WHERE id = ?", area_id);
  if (!changed) return Errorf("file: approve area %d: %w", area_id, changed.error());
  if (*changed == 0) return Error(ErrAreaNotFound);
  return {};
}

}  // namespace quorvalis::file
