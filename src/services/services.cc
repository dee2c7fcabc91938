/*
 * Keeps one row per service name in the `services` table and lets a daemon watch its own row.
 * Registering stamps the row with a start time, which the returned Instance carries. Run then
 * polls, writing heartbeats and comparing the request time with that start, so a request counts
 * only when it is strictly later. Registration has to come first, because a heartbeat is a plain
 * UPDATE and creates no row.
 */
#include "services/services.h"

#include <unistd.h>

#include <algorithm>

#include "base/format.h"

namespace quorvalis::services {

Result<Instance> Store::Register(const std::string& name, const std::string& version) {
  auto started = RegisterProcess(name, version, static_cast<std::int64_t>(::getpid()));
  if (!started) return started.error();
  return Instance(this, name, *started);
}

Result<std::int64_t> Store::RegisterProcess(const std::string& name, const std::string& version,
                                            std::int64_t pid) {
  // One reading fills both time columns and the return value, so the caller's start time equals
  // started_at exactly; the request checks depend on that.
  std::int64_t now = clock_.NowUnixMillis();
  // A request made before this start stays in the row but is older than
  // started_at, so it no longer counts.
  auto r = db_.Run(
      "INSERT INTO services (name, version, pid, started_at, heartbeat_at, restart_needed, "
      "restart_mode) VALUES (?, ?, ?, ?, ?, '', '') "
      "ON CONFLICT(name) DO UPDATE SET version = excluded.version, pid = excluded.pid, "
      "started_at = excluded.started_at, heartbeat_at = excluded.heartbeat_at, "
      "restart_needed = '', restart_mode = ''",
      name, version, pid, now, now);
  if (!r) return Errorf("services: registering %s: %w", name, r.error());
  return now;
}

Error Store::Heartbeat(const std::string& name) {
  // An UPDATE that matches no row still succeeds, so a missing row is not reported here.
  auto r = db_.Run("UPDATE services SET heartbeat_at = ? WHERE name = ?", clock_.NowUnixMillis(),
                   name);
  return r.err();
}

Result<std::pair<std::int64_t, std::string>> Store::ReadRequest(const std::string& name) {
  std::pair<std::int64_t, std::string> out;
  // Time and mode come from one statement, so they belong to the same state of the row.
  TRY(db_.QueryRow("SELECT restart_requested_at, restart_mode FROM services WHERE name = ?",
                   [&](const db::Row& r) { out = {r.Int(0), r.Text(1)}; }, name));
  return out;
}

bool Store::RestartRequested(const std::string& name, std::int64_t startedAt) {
  std::int64_t at = 0;
  Error err = db_.QueryRow("SELECT restart_requested_at FROM services WHERE name = ?",
                           [&](const db::Row& r) { at = r.Int(0); }, name);
  // With startedAt 5000, a request at 5000 is ignored and one at 5001 counts.
  return err.ok() && at > startedAt;
}

Error Store::RemoveDoorPrograms(const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  // The names are collected before anything is deleted, so the table does not change under the
  // running query.
  Error err = db_.Query("SELECT name FROM services WHERE name LIKE ?",
                        [&](const db::Row& r) {
                          if (r.IsNull(0)) return;  // unreadable row: skip
                          names.push_back(r.Text(0));
                        },
                        "door:%");
  if (err.failed()) return Errorf("services: listing door programs: %w", err);
  for (const auto& name : names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    auto r = db_.Run("DELETE FROM services WHERE name = ?", name);
    if (!r) return Errorf("services: removing %s: %w", name, r.error());
  }
  return {};
}

void Instance::Run(const Context& ctx, const std::function<void(const std::string&)>& restart,
                   Intervals every) const {
  const Clock& clock = store_->clock();
  // Registering has just written a heartbeat, so the first one here waits a full interval. It can
  // only go out after a poll: with the defaults of 2 s and 5 s that is the third poll, at about 6
  // s.
  auto last_beat = clock.Now();
  for (;;) {
    if (!ctx.Wait(every.poll)) return;
    auto now = clock.Now();
    if (now - last_beat >= every.heartbeat) {
      (void)store_->Heartbeat(name_);
      last_beat = now;
    }
    auto req = store_->ReadRequest(name_);
    // A failed read counts as no request and is tried again at the next poll.
    if (req && req->first > startedAt_) {
      restart(req->second);
      return;
    }
  }
}

}  // namespace quorvalis::services
