// Process-wide retention limits taken from the `maintenance` section, applied
// by both daemons at start (and by the nightly loop at each of its checks).
#pragma once

#include "config/config.h"

namespace quorvalis::maintenance {

// Sets the activity log's row cap from log_keep_rows (when above 0; the
// previous value stays otherwise). Transcript and archive retention join here
// as their stores arrive.
void ApplyLimits(const config::MaintenanceConfig& m);

}  // namespace quorvalis::maintenance
