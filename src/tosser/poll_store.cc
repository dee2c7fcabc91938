/*
 * Keeps the time of the last poll attempt for each uplink host and decides when the next is due.
 * RecordAttempt writes the time, LastPolledAt reads it back, and IsDue compares it with an
 * interval; a default TimePoint carries "never polled" between the last two.
 */
#include "base/format.h"
#include "base/strings.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

quorvalis::Result<TimePoint> UplinkPollStore::LastPolledAt(const std::string& host) {
  std::string text;
  Error err = db_.QueryRow(
      "SELECT last_polled_at FROM binkp_uplink_polls WHERE host = ?",
      [&](const db::Row& r) { text = r.Text(0); }, host);
  if (Is(err, db::ErrNoRows)) return TimePoint();
  if (err.failed()) return Errorf("tosser: loading last poll time for %s: %w", host, err);
  auto t = ParseTimestamp(text);
  if (!t) {
    return Errorf("tosser: loading last poll time for %s: %w", host,
                  Errorf("malformed last_polled_at %q", text));
  }
  return *t;
}

Error UplinkPollStore::RecordAttempt(const std::string& host) {
  // One row per host: a repeated attempt overwrites the time, which comes from the database's
  // clock.
  auto n = db_.Run(
      "INSERT INTO binkp_uplink_polls (host, last_polled_at) VALUES (?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(host) DO UPDATE SET last_polled_at = excluded.last_polled_at",
      host);
  if (!n) return Errorf("tosser: recording poll attempt for %s: %w", host, n.error());
  return {};
}

bool IsDue(TimePoint last_polled, TimePoint now, std::chrono::seconds default_interval,
           const config::BinkpUplink& link) {
  if (last_polled == TimePoint()) return true;
  // A link setting of zero or less means the default. With 600 seconds, a poll 599 seconds ago is
  // not due; at 600 it is.
  std::chrono::seconds interval = link.poll_interval_seconds > 0
                                      ? std::chrono::seconds(link.poll_interval_seconds)
                                      : default_interval;
  return now - last_polled >= interval;
}

}  // namespace quorvalis::tosser
