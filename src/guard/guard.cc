/*
 * Decides whether an address is admitted, by combining the sysop's rules with recent login
 * failures kept in the database. Check and Fail both match the rules first, and an allow rule
 * settles the matter there. Fail then records the failure, counts those inside the window and, at
 * the limit, writes a lockout row that later Check calls read; Succeed deletes the failures.
 * Lookups compare the address as text, so callers should pass the key that IP produces. Between
 * calls Guard itself remembers just the time of its last clean-up, while Conns keeps its
 * connection counts in memory, apart from the tables.
 */
#include "guard/guard.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/local_time.h"
#include "base/net.h"
#include "base/strings.h"

namespace quorvalis::guard {

namespace {

using TimePoint = Clock::TimePoint;
using std::chrono::milliseconds;

constexpr auto kPruneEvery = std::chrono::minutes(10);
// This age is fixed and does not follow the settings, so the counting window has to stay within
// it.
constexpr auto kFailureMaxAge = std::chrono::hours(24);
// This must stay longer than kStrikeMemory, because the expired row holds the strike count that
// the next lockout builds on.
constexpr auto kLockoutMaxAge = std::chrono::hours(24 * 7);
// A lockout that starts within this long after the previous one ended counts
// as a repeat and lasts longer.
constexpr auto kStrikeMemory = std::chrono::hours(24);

// ---- addresses ----

struct Addr {
  bool v4 = false;
  // For IPv4 the other twelve bytes must be zero, since the defaulted comparison looks at all
  // sixteen.
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const Addr&) const = default;
};

// Parses an address; an IPv4 address carried as IPv6 (::ffff:a.b.c.d) is IPv4.
std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
    // The last four bytes move to the front of a zeroed array, so the 0xff marker bytes do not
    // linger and the result equals the same address parsed from dotted text.
    std::array<std::uint8_t, 16> v4{};
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.begin());
    a.bytes = v4;
    a.v4 = true;
  }
  return a;
}

// RFC 5952 text: lower-case hex, the longest run (two or more) of zero groups
// written as "::", the first such run on a tie.
std::string FormatAddr(const Addr& a) {
  if (a.v4) return Sprintf("%d.%d.%d.%d", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  std::array<unsigned, 8> w{};
  // Each group joins two bytes, high byte first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; i++) w[i] = (a.bytes[2 * i] << 8) | a.bytes[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // The strict comparison keeps the first of two equally long runs, so 2001:db8:0:0:1:0:0:1
    // becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", w[i]);
  }
  return out;
}

struct Prefix {
  Addr base;
  int bits = 0;
};

// "address/length" with a decimal length within the family's size. A mapped
// IPv6 prefix of 96 bits or more is the IPv4 prefix it spells.
std::optional<Prefix> ParsePrefix(std::string_view pattern) {
  size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = pattern.substr(0, slash), len = pattern.substr(slash + 1);
  // Three digits at most keep bits at 999 or below, so the sum cannot overflow before the range
  // checks.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    // Signs and spaces are refused here as well, so "/+8" and "/-1" are not prefixes.
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  std::string text(addr);
  Prefix p;
  if (inet_pton(AF_INET, text.c_str(), p.base.bytes.data()) == 1) {
    if (bits > 32) return std::nullopt;
    p.base.v4 = true;
    p.bits = bits;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), p.base.bytes.data()) != 1 || bits > 128) {
    return std::nullopt;
  }
  p.bits = bits;
  auto as = ParseAddr(text);
  if (as && as->v4 && bits >= 96) {
    p.base = *as;
    p.bits = bits - 96;
  }
  return p;
}

bool Contains(const Prefix& p, const Addr& a) {
  if (p.base.v4 != a.v4) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  for (int i = 0; i < full; i++) {
    if (p.base.bytes[i] != a.bytes[i]) return false;
  }
  // Returning here also keeps a /128 from reading a seventeenth byte.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (p.base.bytes[full] & mask) == (a.bytes[full] & mask);
}

// Whether a rule's pattern applies to the IP text.
bool Matches(const std::string& pattern, const std::string& ip, const std::optional<Addr>& addr) {
  // Equal text matches before any parsing, which is the one way a rule can apply to a key that is
  // not an address.
  if (pattern == ip) return true;
  if (!addr) return false;
  // The same address written another way (upper case, leading zeros, mapped form).
  if (auto single = ParseAddr(pattern)) return *single == *addr;
  auto prefix = ParsePrefix(pattern);
  return prefix && Contains(*prefix, *addr);
}

// ---- times ----

std::int64_t Millis(TimePoint t) { return Clock::UnixMillis(t); }
TimePoint FromMillis(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

// Lockout times 4^(strikes-1), capped at max_lockout; an overflow or a
// length that is not positive also gives max_lockout.
milliseconds LockoutLength(const Settings& s, std::int64_t strikes) {
  const std::int64_t cap = std::chrono::duration_cast<milliseconds>(s.max_lockout).count();
  std::int64_t len = std::chrono::duration_cast<milliseconds>(s.lockout).count();
  if (len <= 0) return milliseconds(cap);
  // With 15 minutes and a 24-hour cap, strikes 1 to 4 give 15, 60, 240 and 960 minutes, and strike
  // 5 would give 3840 and is cut to 1440. Leaving at the cap or on overflow also keeps the loop
  // short for a huge stored strike count.
  for (std::int64_t i = 1; i < strikes; i++) {
    if (__builtin_mul_overflow(len, std::int64_t{4}, &len) || len > cap) return milliseconds(cap);
  }
  return milliseconds(len > cap ? cap : len);
}

// Go's Duration.Round(time.Minute): halves away from zero.
std::chrono::nanoseconds RoundToMinute(milliseconds d) {
  const std::int64_t m = 60'000;
  std::int64_t v = d.count();
  std::int64_t q = v / m, r = v % m;
  if (r < 0) r = -r;
  // 90,000 ms leaves a remainder of 30,000, which doubled reaches a full minute, so it rounds up
  // to 2 minutes.
  if (r * 2 >= m) q += v < 0 ? -1 : 1;
  return std::chrono::minutes(q);
}

// Callers choose their handles: keep control bytes out of the log line.
std::string EscapeControls(std::string_view s) {
  return EscapeControlBytes(s, EscapeBackslash::kNo);
}

}  // namespace

std::string IP(std::string_view address) {
  auto hp = SplitHostPort(address);
  // Text that does not split into host and port is taken whole, so a bare address works; brackets
  // left around it are stripped next.
  std::string host = hp ? hp->first : std::string(address);
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (auto a = ParseAddr(host)) return FormatAddr(*a);
  return host;
}

Result<std::string> NormalizePattern(std::string_view pattern) {
  std::string text = TrimSpace(pattern);
  if (auto a = ParseAddr(text)) return FormatAddr(*a);
  auto p = ParsePrefix(text);
  if (!p) return Error(ErrBadPattern);
  // The network address, so that 10.1.2.3/8 and 10.0.0.0/8 are one rule.
  int full = p->bits / 8, rest = p->bits % 8;
  for (int i = full; i < 16; i++) {
    if (i == full && rest != 0) {
      p->base.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - rest));
    } else {
      p->base.bytes[i] = 0;
    }
  }
  return Sprintf("%s/%d", FormatAddr(p->base), p->bits);
}

std::string Verdict::Message() const {
  // The zero time is how Check marks a block by rule, which has no end to announce.
  if (Until == TimePoint{}) return "Access from your address is blocked.";
  return Sprintf("Too many failed logins from your address -- try again after %s.",
                 FormatTime("%H:%M", Until, Zone::Local()));
}

// The database, logger and clock are kept by reference and must outlive the Guard.
Guard::Guard(db::Database& db, SettingsFunc settings, applog::Logger& log, const Clock& clock)
    : db_(db), settings_(std::move(settings)), log_(log), clock_(clock) {}

std::unique_ptr<Guard> New(db::Database& db, Guard::SettingsFunc settings, applog::Logger& log) {
  return std::make_unique<Guard>(db, std::move(settings), log);
}

// An empty settings function falls back to the default settings.
Settings Guard::CurrentSettings() const { return settings_ ? settings_() : Settings{}; }

Result<Guard::RuleVerdict> Guard::Rules(const std::string& ip) {
  // The address is parsed once here instead of once per rule row.
  auto addr = ParseAddr(ip);
  bool allowed = false, blocked = false;
  Error err = db_.Query("SELECT pattern, kind FROM ip_rules", [&](const db::Row& r) {
    if (!Matches(r.Text(0), ip, addr)) return;
    // A stored kind other than "allow" counts as a block.
    if (r.Text(1) == "allow") {
      allowed = true;
    } else {
      blocked = true;
    }
  });
  if (err.failed()) return Errorf("guard: %w", err);
  // An allow rule wins over any block rule, whatever the order of the rows.
  if (allowed) return RuleVerdict::kAllowed;
  return blocked ? RuleVerdict::kBlocked : RuleVerdict::kNone;
}

Result<Verdict> Guard::Check(const std::string& ip) {
  Settings s = CurrentSettings();
  RuleVerdict rule = TRY(Rules(ip));
  if (rule == RuleVerdict::kAllowed) return Verdict{};
  if (rule == RuleVerdict::kBlocked) return Verdict{true, {}};
  // This comes after the rules, so allow and block rules still apply while lockouts are switched
  // off.
  if (!s.lockout_enabled) return Verdict{};

  std::int64_t until = 0;
  Error err = db_.QueryRow(
      "SELECT until FROM ip_lockouts WHERE ip = ?", [&](const db::Row& r) { until = r.Int(0); },
      ip);
  if (Is(err, db::ErrNoRows)) return Verdict{};
  if (err.failed()) return Errorf("guard: %w", err);
  // An expired row stays until the clean-up; it still counts for strikes.
  if (until > Millis(clock_.Now())) return Verdict{true, FromMillis(until)};
  return Verdict{};
}

Result<Verdict> Guard::Fail(const std::string& ip, const std::string& handle,
                            const std::string& source) {
  Settings s = CurrentSettings();
  RuleVerdict rule = TRY(Rules(ip));
  // A rule-blocked address is not turned away here: its failures are recorded and can lead to a
  // lockout.
  if (rule == RuleVerdict::kAllowed || !s.lockout_enabled) return Verdict{};

  TimePoint now = clock_.Now();
  const std::int64_t now_ms = Millis(now);
  Prune(now);

  auto ins = db_.Run("INSERT INTO login_failures (ip, handle, source, at) VALUES (?, ?, ?, ?)", ip,
                     handle, source, now_ms);
  if (!ins) return Errorf("guard: %w", ins.error());

  std::int64_t count = 0;
  // The query asks for times strictly after this, so a failure exactly one window old no longer
  // counts.
  const std::int64_t since = now_ms - std::chrono::duration_cast<milliseconds>(s.window).count();
  Error err = db_.QueryRow(
      "SELECT COUNT(*) FROM login_failures WHERE ip = ? AND at > ?",
      [&](const db::Row& r) { count = r.Int(0); }, ip, since);
  if (err.failed()) return Errorf("guard: %w", err);
  // The failure just inserted is part of the count, so a limit of 5 locks on the fifth failure,
  // and a limit of 0 or 1 on the first.
  if (count < s.max_failures) return Verdict{};

  std::int64_t strikes = 1;
  err = db_.QueryRow(
      "SELECT strikes, until FROM ip_lockouts WHERE ip = ?",
      [&](const db::Row& r) {
        std::int64_t prev_until = r.Int(1);
        // A lockout that ended 23 hours ago with 3 strikes makes this the fourth; one that ended
        // exactly 24 hours ago starts again at 1. A lockout still running gives a negative
        // difference and also counts as a repeat.
        if (now_ms - prev_until < milliseconds(kStrikeMemory).count()) strikes = r.Int(0) + 1;
      },
      ip);
  if (err.failed() && !Is(err, db::ErrNoRows)) return Errorf("guard: %w", err);
  if (strikes < 1) strikes = 1;  // a row edited to nonsense starts afresh

  milliseconds length = LockoutLength(s, strikes);
  const std::int64_t until = now_ms + length.count();
  std::string reason = Sprintf("%d failed logins in %s (last: %s via %s)", count,
                               FormatDuration(s.window), handle, source);
  auto up = db_.Run(
      "INSERT INTO ip_lockouts (ip, until, locked_at, strikes, reason) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(ip) DO UPDATE SET until = excluded.until, locked_at = excluded.locked_at, "
      "strikes = excluded.strikes, reason = excluded.reason",
      ip, until, now_ms, strikes, reason);
  if (!up) return Errorf("guard: %w", up.error());
  // Counting starts afresh after a lockout.
  auto del = db_.Run("DELETE FROM login_failures WHERE ip = ?", ip);
  if (!del) return Errorf("guard: %w", del.error());

  log_.Warn("locked out %s for %s: %s", EscapeControls(ip), FormatDuration(RoundToMinute(length)),
            EscapeControls(reason));
  return Verdict{true, FromMillis(until)};
}

// The lockout row is left alone, so earlier strikes still count after a correct password.
Error Guard::Succeed(const std::string& ip) {
  auto r = db_.Run("DELETE FROM login_failures WHERE ip = ?", ip);
  if (!r) return Errorf("guard: %w", r.error());
  return {};
}

void Guard::Prune(TimePoint now) {
  {
    std::lock_guard lock(mu_);
    // The first call finds no stored time and cleans up at once. A call exactly ten minutes after
    // the last clean-up is still too early.
    if (last_prune_ && now - *last_prune_ <= kPruneEvery) return;
    // The time is set before the deletes run, so concurrent callers skip the clean-up instead of
    // repeating it, and the lock is not held during database work.
    last_prune_ = now;
  }
  // Best effort: a failed clean-up is retried at the next one.
  const std::int64_t now_ms = Millis(now);
  (void)db_.Run("DELETE FROM login_failures WHERE at < ?",
                now_ms - milliseconds(kFailureMaxAge).count());
  (void)db_.Run("DELETE FROM ip_lockouts WHERE until < ?",
                now_ms - milliseconds(kLockoutMaxAge).count());
}

bool Conns::Open(const std::string& ip, int max) {
  // Reading and raising the count under one lock keeps two threads from both taking the last
  // place.
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  int n = it == counts_.end() ? 0 : it->second;
  // A refused connection is not counted, so it must not be followed by a Close.
  if (max > 0 && n >= max) return false;
  counts_[ip] = n + 1;
  return true;
}

void Conns::Close(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  // A Close without its Open must not turn the count negative.
  if (it == counts_.end()) return;
  // Dropping the entry at zero keeps the map limited to addresses with open connections.
  if (--it->second <= 0) counts_.erase(it);
}

}  // namespace quorvalis::guard
