/*
 * Hands out node numbers and records who is online, with the table itself as the only record of
 * which numbers are taken. Join claims a number and stores a placeholder name, SetUsername
 * replaces that name, and Leave deletes the row, which frees the number. The later calls find
 * their row by the number Join returned.
 */
#include "session/session.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::session {

Error Store::ClearAll() {
  auto r = db_.Run("DELETE FROM sessions");
  if (!r) return Errorf("session: clear stale sessions: %w", r.error());
  return {};
}

Result<int> Store::Join(const std::string& remote_ip, const std::string& term_type) {
  // Held from the read to the insert; otherwise two callers could both find the same number free.
  std::lock_guard lock(join_mu_);
  std::set<std::int64_t> taken;
  Error err = db_.Query("SELECT node FROM sessions", [&](const db::Row& r) { taken.insert(r.Int(0)); });
  if (err.failed()) return Errorf("session: join: %w", err);
  // With 1, 2 and 4 taken the loop stops at 3; an empty table gives 1.
  int node = 1;
  while (taken.count(node)) node++;
  auto r = db_.Run("INSERT INTO sessions (node, remote_ip, term_type, username) VALUES (?, ?, ?, ?)",
                   node, remote_ip, term_type, "(logging in)");
  if (!r) return Errorf("session: join: %w", r.error());
  return node;
}

Error Store::SetUsername(int node, const std::string& name) {
  auto r = db_.Run("UPDATE sessions SET username = ? WHERE node = ?", name, node);
  if (!r) return Errorf("session: set username for node %d: %w", node, r.error());
  return {};
}

Error Store::Leave(int node) {
  auto r = db_.Run("DELETE FROM sessions WHERE node = ?", node);
  if (!r) return Errorf("session: leave node %d: %w", node, r.error());
  return {};
}

Result<std::vector<Node>> Store::List() {
  std::vector<Node> out;
  Error scan;
  Error err = db_.Query(
      "SELECT node, remote_ip, term_type, username, connected_at FROM sessions ORDER BY node",
      [&](const db::Row& r) {
        Node n;
        n.Node = static_cast<int>(r.Int(0));
        n.RemoteIP = r.Text(1);
        n.TermType = r.Text(2);
        n.Username = r.Text(3);
        auto t = ParseTimestamp(r.Text(4));
        // Only the first bad timestamp is kept. Reading goes on, but the whole list then fails, so
        // a caller gets no row with an unset time.
        if (!t && scan.ok()) scan = Errorf("bad connected_at %q", r.Text(4));
        if (t) n.ConnectedAt = *t;
        out.push_back(std::move(n));
      });
  if (err.failed()) return Errorf("session: list: %w", err);
  if (scan.failed()) return Errorf("session: scan: %w", scan);
  return out;
}

}  // namespace quorvalis::session
