// The sysop's side of the service registry: what is registered, and asking
// a service to restart as the web admin would.
#include "base/format.h"
#include "services/services.h"

namespace quorvalis::services {

Result<std::vector<Row>> Store::List() {
  std::vector<Row> out;
  Error err = db_.Query(
      "SELECT name, version, pid, started_at, heartbeat_at, restart_requested_at, restart_mode, "
      "restart_needed FROM services ORDER BY name",
      [&](const db::Row& r) {
        Row& s = out.emplace_back();
        return r.Scan(s.Name, s.Version, s.Pid, s.StartedAt, s.HeartbeatAt, s.RestartRequestedAt,
                      s.RestartMode, s.RestartNeeded);
      });
  if (err.failed()) return Errorf("services: listing: %w", err);
  return out;
}

Error Store::RequestRestart(const std::string& name, const std::string& mode) {
  // The daemon restarts for a request later than its start; a clock step
  // backwards must not hide the request, so never write less than that.
  auto n = db_.Run(
      "UPDATE services SET restart_requested_at = MAX(?, started_at + 1), restart_mode = ? "
      "WHERE name = ?",
      clock_.NowUnixMillis(), mode, name);
  if (!n) return Errorf("services: requesting restart of %s: %w", name, n.error());
  if (*n == 0) return Error(ErrUnknownService);
  return {};
}

}  // namespace quorvalis::services
