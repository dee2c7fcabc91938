#include "maintenance/limits.h"

#include "applog/applog.h"

namespace quorvalis::maintenance {

void ApplyLimits(const config::MaintenanceConfig& m) {
  if (m.LogRows() > 0) applog::SetMaxRows(m.LogRows());
}

}  // namespace quorvalis::maintenance
