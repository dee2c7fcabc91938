// Listing transcripts for the sysop.
#include "base/format.h"
#include "base/strings.h"
#include "binkplog/binkplog.h"

namespace quorvalis::binkplog {

// Lists recorded sessions newest first for the sysop, turning each binkp_sessions row into an
// Entry by column position. The indexes in the callback follow the SELECT list, so a column added
// or moved there must be renumbered here.
quorvalis::Result<std::vector<Entry>> Store::List(std::int64_t limit) {
  std::vector<Entry> out;
  Error err = db_.Query(
      "SELECT id, direction, peer_address, peer_host, started_at, size_bytes, outcome, detail, "
      "storage_path FROM binkp_sessions ORDER BY id DESC LIMIT ?",
      [&](const db::Row& r) {
        Entry e;
        e.ID = r.Int(0);
        e.Direction = r.Text(1);
        e.PeerAddress = r.Text(2);
        e.PeerHost = r.Text(3);
        // A started_at that does not parse becomes the default time point, so one odd row does not
        // fail the listing.
        e.StartedAt = ParseTimestamp(r.Text(4)).value_or(Clock::TimePoint());
        e.SizeBytes = r.Int(5);
        e.Outcome = r.Text(6);
        e.Detail = r.Text(7);
        e.StoragePath = r.Text(8);
        out.push_back(std::move(e));
      },
      limit);
  if (err.failed()) return Errorf("binkplog: list: %w", err);
  return out;
}

}  // namespace quorvalis::binkplog
