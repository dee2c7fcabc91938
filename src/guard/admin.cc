// The sysop's side of the guard tables: allow and block rules, lockouts.
#include "base/format.h"
#include "guard/guard.h"

namespace quorvalis::guard {

// Rows come back grouped by kind and then sorted by pattern, so the listing order does not depend
// on when rules were added.
Result<std::vector<Rule>> Admin::Rules() {
  std::vector<Rule> out;
  Error err =
      db_.Query("SELECT pattern, kind, note, created_at FROM ip_rules ORDER BY kind, pattern",
                [&](const db::Row& r) {
                  out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
                });
  if (err.failed()) return Errorf("guard: %w", err);
  return out;
}

Result<Rule> Admin::SetRule(std::string_view pattern, const std::string& kind,
                            const std::string& note) {
  // Guard::Rules treats a kind other than "allow" as a block, so a misspelt kind has to be refused
  // before it reaches the table.
  if (kind != "allow" && kind != "block") return Errorf("guard: unknown rule kind %q", kind);
  std::string canonical = TRY(NormalizePattern(pattern));
  Rule rule{canonical, kind, note, clock_.NowUnixMillis()};
  auto done = db_.Run(
      "INSERT INTO ip_rules (pattern, kind, note, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(pattern) DO UPDATE SET kind = excluded.kind, note = excluded.note",
      rule.Pattern, rule.Kind, rule.Note, rule.CreatedAt);
  if (!done) return Errorf("guard: %w", done.error());
  return rule;
}

Error Admin::RemoveRule(std::string_view pattern) {
  // Rows written elsewhere may not be canonical: the exact text first.
  std::string text(pattern);
  auto n = db_.Run("DELETE FROM ip_rules WHERE pattern = ?", text);
  if (!n) return Errorf("guard: %w", n.error());
  if (*n > 0) return {};
  auto canonical = NormalizePattern(pattern);
  // Text that matched no row and does not parse either is reported as a missing rule, not as a bad
  // pattern.
  if (!canonical) return Error(ErrRuleNotFound);
  n = db_.Run("DELETE FROM ip_rules WHERE pattern = ?", *canonical);
  if (!n) return Errorf("guard: %w", n.error());
  if (*n == 0) return Error(ErrRuleNotFound);
  return {};
}

// Expired lockouts are listed too until the clean-up deletes them, so compare Until with the
// current time to tell which still hold.
Result<std::vector<Lockout>> Admin::Lockouts() {
  std::vector<Lockout> out;
  Error err = db_.Query(
      "SELECT ip, until, locked_at, strikes, reason FROM ip_lockouts ORDER BY until DESC, ip",
      [&](const db::Row& r) {
        out.push_back({r.Text(0), r.Int(1), r.Int(2), static_cast<int>(r.Int(3)), r.Text(4)});
      });
  if (err.failed()) return Errorf("guard: %w", err);
  return out;
}

Error Admin::ClearLockout(std::string_view address) {
  std::string ip = IP(address);
  return db_.Transaction([&](db::Tx& tx) -> Error {
    auto n = tx.Run("DELETE FROM ip_lockouts WHERE ip = ?", ip);
    if (!n) return Errorf("guard: %w", n.error());
    // Without a lockout row the login failures are left as they are.
    if (*n == 0) return Error(ErrLockoutNotFound);
    // Earlier failures would otherwise count towards the next lockout at once.
    auto f = tx.Run("DELETE FROM login_failures WHERE ip = ?", ip);
    if (!f) return Errorf("guard: %w", f.error());
    return {};
  });
}

Result<std::int64_t> Admin::ClearAllLockouts() {
  std::int64_t cleared = 0;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    auto n = tx.Run("DELETE FROM ip_lockouts");
    if (!n) return Errorf("guard: %w", n.error());
    // The count covers lockout rows, expired ones included, and not the failures deleted below.
    cleared = *n;
    auto f = tx.Run("DELETE FROM login_failures");
    if (!f) return Errorf("guard: %w", f.error());
    return {};
  });
  if (err.failed()) return err;
  return cleared;
}

}  // namespace quorvalis::guard
