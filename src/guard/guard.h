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
