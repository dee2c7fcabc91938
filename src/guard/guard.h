// The login guard: counts failed logins per IP address in the shared tables
// (`login_failures`, `ip_lockouts`, `ip_rules`), locks an address out when too
// many fail within a window (each repeated lockout four times longer, up to a
// ceiling), and applies the sysop's allow and block rules (single addresses or
// CIDR ranges, IPv4 and IPv6). The web admin reads and edits the same rows, so
// its failures count here too and its edits apply at the next check.
//
// Conns counts open connections per address for the per-address limit.
//
// Thread-safety: every caller thread may call Check, Fail and Succeed at once;
// each database step is one statement. Guard's lock protects only the time of
// the last clean-up; Conns' lock protects its map.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "db/db.h"

namespace quorvalis::guard {

// Re-read on every use: the security section may change while running.
using Settings = config::GuardSettings;

struct Verdict {
  bool Blocked = false;
  // When the lockout ends; the zero time when a rule blocks the address.
  std::chrono::system_clock::time_point Until{};

  // The text shown to the caller.
  std::string Message() const;
};

// The key used for an address everywhere: the port split off, brackets
// stripped, an address in canonical form (IPv4 carried as IPv6 written as
// plain IPv4); text that is no address comes back as its host part unchanged.
std::string IP(std::string_view address);

class Guard {
 public:
  using SettingsFunc = std::function<Settings()>;

  Guard(db::Database& db, SettingsFunc settings, applog::Logger& log,
        const Clock& clock = SystemClock());

  // When a caller connects. On error the caller is admitted by the session.
  Result<Verdict> Check(const std::string& ip);
  // After each wrong password; source is the transport ("telnet", "ssh").
  Result<Verdict> Fail(const std::string& ip, const std::string& handle, const std::string& source);
  // After a correct password: the address's failures are forgotten.
  Error Succeed(const std::string& ip);

 private:
  enum class RuleVerdict { kNone, kAllowed, kBlocked };
  Result<RuleVerdict> Rules(const std::string& ip);
  void Prune(Clock::TimePoint now);
  Settings CurrentSettings() const;

  db::Database& db_;
  SettingsFunc settings_;
  applog::Logger& log_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<Clock::TimePoint> last_prune_;  // guarded by mu_
};

// A Guard on the system clock.
std::unique_ptr<Guard> New(db::Database& db, Guard::SettingsFunc settings, applog::Logger& log);

// ---- The sysop's rules and lockouts (the command line) ----

inline constexpr ErrorKind ErrBadPattern{"guard: not an IP address or CIDR range"};
inline constexpr ErrorKind ErrRuleNotFound{"guard: no such rule"};
inline constexpr ErrorKind ErrLockoutNotFound{"guard: no lockout for that address"};

// A rule pattern in canonical form: an address as IP writes it, or a CIDR
// range as its network address and prefix length; ErrBadPattern otherwise.
Result<std::string> NormalizePattern(std::string_view pattern);

struct Rule {
  std::string Pattern;
  std::string Kind;  // "allow" or "block"
  std::string Note;
  std::int64_t CreatedAt = 0;  // Unix ms
};

struct Lockout {
  std::string IP;
  std::int64_t Until = 0;     // Unix ms
  std::int64_t LockedAt = 0;  // Unix ms
  int Strikes = 0;
  std::string Reason;
};

// Reads and edits the rows the Guard reads; single statements, so the
// running daemons see each edit at their next check.
class Admin {
 public:
  explicit Admin(db::Database& db, const Clock& clock = SystemClock()) : db_(db), clock_(clock) {}
  Result<std::vector<Rule>> Rules();
  // Adds the rule, or changes kind and note of the rule with that pattern.
  // The pattern is normalised first; kind is "allow" or "block".
  Result<Rule> SetRule(std::string_view pattern, const std::string& kind, const std::string& note);
  // Removes the rule written as given, or in its canonical form.
  Error RemoveRule(std::string_view pattern);
  Result<std::vector<Lockout>> Lockouts();
  // Ends the address's lockout and forgets its failures and strikes.
  Error ClearLockout(std::string_view address);
  // Ends every lockout; returns how many there were.
  Result<std::int64_t> ClearAllLockouts();

 private:
  db::Database& db_;
  const Clock& clock_;
};

class Conns {
 public:
  // Counts one more connection from ip unless it already has max (max <= 0: no limit).
  bool Open(const std::string& ip, int max);
  void Close(const std::string& ip);

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace quorvalis::guard
