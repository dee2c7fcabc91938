/*
 * Keeps in database tables which areas an uplink is granted and subscribed to, whether its
 * forwarding is paused, and which stored messages are queued for a rescan. SubscriptionStore takes
 * its table names and error wording from names_, so the same code can serve different sets of
 * tables; pauses share one table and are told apart by kind. In EchoStore, QueueRescan fills the
 * queue, Rescans reads a batch without removing it, and DropRescans deletes entries. No method
 * here opens a transaction, so a caller that needs several steps to stand or fall together must
 * provide one.
 */
#include "areafix/areafix.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::areafix {

namespace {

// The rows of a query for (id, uplink_host, area_tag, [direction,] time) as
// subscriptions; without a direction column every row has `direction`.
template <class... Args>
Result<std::vector<Subscription>> Rows(db::Database& db, const std::string& sql,
                                       std::optional<std::string_view> direction,
                                       const std::string& list_what, const std::string& scan_what,
                                       const Args&... args) {
  // The direction argument decides the column layout. ListForUplink passes none, so column 3 is
  // the direction and column 4 the time; GrantRows passes kInbound, so column 3 is the time. A
  // query with its columns in another order would be misread.
  const int time_column = direction ? 3 : 4;
  std::vector<Subscription> out;
  Error scan;
  Error err = db.Query(
      sql,
      [&](const db::Row& r) {
        // The callback returns nothing, so the first unreadable time is remembered in scan and
        // later rows are skipped. The whole call then fails; a partial list is never returned.
        if (scan.failed()) return;
        auto at = r.Time(time_column);
        if (!at) {
          scan = at.error();
          return;
        }
        out.push_back(
            {r.Int(0), r.Text(1), r.Text(2), direction ? std::string(*direction) : r.Text(3), *at});
      },
      args...);
  // A failure of the query itself takes precedence over a bad row.
  if (err.failed()) return err.Wrap(list_what);
  if (scan.failed()) return scan.Wrap(scan_what);
  return out;
}

}  // namespace

// The conflict clause needs a unique index over exactly these three columns. The table name goes
// in through Sprintf because an SQL parameter can stand for a value but not for a name.
Error SubscriptionStore::Request(const std::string& host, const std::string& tag,
                                 const std::string& direction) {
  // Asking again only refreshes the time; the tag keeps its first spelling.
  auto n = db_.Run(Sprintf("INSERT INTO %s (uplink_host, area_tag, direction, requested_at) "
                           "VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
                           "ON CONFLICT(uplink_host, area_tag, direction) "
                           "DO UPDATE SET requested_at = CURRENT_TIMESTAMP",
                           names_.subscriptions),
                   host, tag, direction);
  if (!n) return n.error().Wrap(Sprintf("areafix: request %s subscription", names_.what));
  return {};
}

// The number of deleted rows is not looked at, so withdrawing a subscription that does not exist
// succeeds too.
Error SubscriptionStore::Withdraw(const std::string& host, const std::string& tag,
                                  const std::string& direction) {
  auto n = db_.Run(Sprintf("DELETE FROM %s WHERE uplink_host = ? AND area_tag = ? AND "
                           "direction = ?",
                           names_.subscriptions),
                   host, tag, direction);
  if (!n) return n.error().Wrap(Sprintf("areafix: withdraw %s subscription", names_.what));
  return {};
}

// The callback runs only when a row matches, so found stays false without one, and a failed query
// comes back as an error instead of as "not granted".
Result<bool> SubscriptionStore::IsGranted(const std::string& host, const std::string& tag) {
  bool found = false;
  Error err = db_.Query(
      Sprintf("SELECT 1 FROM %s WHERE uplink_host = ? AND area_tag = ? LIMIT 1", names_.grants),
      [&](const db::Row&) { found = true; }, host, tag);
  if (err.failed()) return err.Wrap(Sprintf("areafix: check %s area grant", names_.grant_what));
  return found;
}

// Tags are upper-cased so that spellings differing only in case become one element. A caller has
// to upper-case a tag before looking it up in the set.
Result<std::set<std::string>> SubscriptionStore::GrantedTags(const std::string& host) {
  std::set<std::string> tags;
  Error err = db_.Query(
      Sprintf("SELECT area_tag FROM %s WHERE uplink_host = ?", names_.grants),
      [&](const db::Row& r) { tags.insert(ToUpper(r.Text(0))); }, host);
  if (err.failed()) return err.Wrap(Sprintf("areafix: list %s area grants", names_.grant_what));
  return tags;
}

// CURRENT_TIMESTAMP has whole seconds, so requests made within one second tie, and id DESC then
// puts the later row first. A repeated Request renews the time and so moves its row forward
// without changing its id.
Result<std::vector<Subscription>> SubscriptionStore::ListForUplink(const std::string& host,
                                                                   const std::string& direction) {
  return Rows(db_,
              Sprintf("SELECT id, uplink_host, area_tag, direction, requested_at FROM %s "
                      "WHERE uplink_host = ? AND direction = ? ORDER BY requested_at DESC, id DESC",
                      names_.subscriptions),
              std::nullopt, Sprintf("areafix: list %s subscriptions", names_.what),
              Sprintf("areafix: scan %s subscription", names_.what), host, direction);
}

// Direction is part of the match: a subscription one way says nothing about the other.
Result<bool> SubscriptionStore::IsSubscribed(const std::string& host, const std::string& tag,
                                             const std::string& direction) {
  bool found = false;
  Error err = db_.Query(
      Sprintf("SELECT 1 FROM %s WHERE uplink_host = ? AND area_tag = ? AND direction = ? LIMIT 1",
              names_.subscriptions),
      [&](const db::Row&) { found = true; }, host, tag, direction);
  if (err.failed()) return err.Wrap(Sprintf("areafix: check %s subscription", names_.what));
  return found;
}

// The row's presence is the paused state. OR IGNORE lets a pause pass when the row is already
// there, and resuming a link that is not paused deletes nothing. The kind keeps one kind's pause
// from touching another's.
Error SubscriptionStore::SetPaused(const std::string& host, bool paused) {
  auto n = paused ? db_.Run("INSERT OR IGNORE INTO robot_paused_links (uplink_host, kind) "
                            "VALUES (?, ?)",
                            host, names_.what)
                  : db_.Run("DELETE FROM robot_paused_links WHERE uplink_host = ? AND kind = ?",
                            host, names_.what);
  if (!n) return n.error().Wrap(Sprintf("areafix: %s %s forwarding", paused ? "pause" : "resume",
                                        names_.what));
  return {};
}

// Callers must ask this separately: ListForUplink and IsSubscribed do not look at pauses and go on
// reporting a paused link's subscriptions.
Result<bool> SubscriptionStore::IsPaused(const std::string& host) {
  bool found = false;
  Error err = db_.Query(
      "SELECT 1 FROM robot_paused_links WHERE uplink_host = ? AND kind = ? LIMIT 1",
      [&](const db::Row&) { found = true; }, host, names_.what);
  if (err.failed()) return err.Wrap(Sprintf("areafix: check paused %s forwarding", names_.what));
  return found;
}

Result<int> EchoStore::QueueRescan(const std::string& host, std::int64_t area_id,
                                   const std::string& tag, int count) {
  // SQLite takes a negative LIMIT as no limit, so without this check a count of -1 would queue the
  // whole area.
  if (count <= 0) return 0;
  // No transaction of its own: the robot runs inside the tossing of a packet.
  auto n = db_.Run(
      "INSERT OR IGNORE INTO echo_rescans (uplink_host, message_id, area_tag) "
      "SELECT ?, id, ? FROM messages WHERE area_id = ? ORDER BY id DESC LIMIT ?",
      host, tag, area_id, count);
  if (!n) return n.error().Wrap(Sprintf("areafix: queue rescan of %s for %s", tag, host));
  // The same window is counted again because the number of inserted rows would leave out messages
  // already queued. With 50 messages in the area, a count of 20 and 5 of those queued before, 15
  // rows go in and 20 is returned. With 3 messages in the area the result is 3.
  int queued = 0;
  Error err = db_.QueryRow(
      "SELECT COUNT(*) FROM (SELECT id FROM messages WHERE area_id = ? ORDER BY id DESC LIMIT ?)",
      [&](const db::Row& r) { queued = static_cast<int>(r.Int(0)); }, area_id, count);
  if (err.failed()) return err.Wrap(Sprintf("areafix: queue rescan of %s for %s", tag, host));
  return queued;
}

// Upper-cased as in GrantedTags, so lookups need an upper-case tag here as well.
Result<std::set<std::string>> EchoStore::RescanTags(const std::string& host) {
  std::set<std::string> tags;
  Error err = db_.Query(
      "SELECT DISTINCT area_tag FROM echo_rescans WHERE uplink_host = ?",
      [&](const db::Row& r) { tags.insert(ToUpper(r.Text(0))); }, host);
  if (err.failed()) return err.Wrap(Sprintf("areafix: list rescans of %s", host));
  return tags;
}

// Lowest message ids come first, and the rows stay queued: until they are dropped, another call
// returns them again. A caller working in batches has to call DropRescans between reads.
Result<std::vector<Rescan>> EchoStore::Rescans(const std::string& host, size_t limit) {
  std::vector<Rescan> out;
  Error err = db_.Query(
      "SELECT message_id, area_tag FROM echo_rescans WHERE uplink_host = ? "
      "ORDER BY message_id LIMIT ?",
      [&](const db::Row& r) {
        out.push_back({r.Int(0), r.Text(1)});
      },
      host, static_cast<std::int64_t>(limit));
  if (err.failed()) return err.Wrap(Sprintf("areafix: list rescans of %s", host));
  return out;
}

// Matching on the host as well leaves the same messages queued for other uplinks.
Error EchoStore::DropRescans(const std::string& host,
                             const std::vector<std::int64_t>& message_ids) {
  if (message_ids.empty()) return {};
  // The ids travel as one JSON array in a single parameter, so the statement is the same for any
  // number of them and SQLite's limit on parameters does not come into play.
  const std::string ids = db::JsonIds(message_ids);
  auto n = db_.Run(
      "DELETE FROM echo_rescans WHERE uplink_host = ? AND message_id IN "
      "(SELECT value FROM json_each(?))",
      host, ids);
  if (!n) return n.error().Wrap(Sprintf("areafix: drop rescans of %s", host));
  return {};
}

// Clears the area from this uplink's queue, including messages that Rescans has not returned yet.
Error EchoStore::DropRescans(const std::string& host, const std::string& tag) {
  auto n = db_.Run("DELETE FROM echo_rescans WHERE uplink_host = ? AND area_tag = ?", host, tag);
  if (!n) return n.error().Wrap(Sprintf("areafix: drop rescans of %s for %s", tag, host));
  return {};
}

// The grants query selects no direction, so each row is given kInbound and the time sits one
// column earlier than in ListForUplink.
Result<std::vector<Subscription>> SubscriptionStore::GrantRows(const std::string& host) {
  return Rows(db_,
              Sprintf("SELECT id, uplink_host, area_tag, granted_at FROM %s WHERE uplink_host = ? "
                      "ORDER BY granted_at DESC, id DESC",
                      names_.grants),
              kInbound, Sprintf("areafix: list %s area grants", names_.grant_what),
              Sprintf("areafix: scan %s area grant", names_.grant_what), host);
}

}  // namespace quorvalis::areafix
