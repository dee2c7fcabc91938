// Process-wide retention limits taken from the `maintenance` section, applied
// by both daemons at start (and by the nightly loop at each of its checks).
#pragma once

#include "config/config.h"

namespace quorvalis::maintenance {

// Sets the activity log's row cap from log_keep_rows and the inbound
// archive's retention from archive_keep_days (each when above 0; the previous
// value stays otherwise).
void ApplyLimits(const config::MaintenanceConfig& m);

}  // namespace quorvalis::maintenance
