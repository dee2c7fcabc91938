// Retention limits taken from the `maintenance` section and handed to the
// stores that own them. Both daemons apply them at start; the mailer's
// nightly loop again at each of its checks, so an edited setting takes effect
// without a restart.
#pragma once

#include "config/config.h"
#include "maintenance/deps.h"

namespace quorvalis::maintenance {

// Sets the activity log's row cap from log_keep_rows, the transcripts' and
// the inbound archive's retention from transcript_keep_days and
// archive_keep_days, on the stores present in deps (each when the value is
// above 0; the store keeps its previous value otherwise).
void ApplyLimits(const config::MaintenanceConfig& m, const Deps& deps);

}  // namespace quorvalis::maintenance
