/*
 * Checks address keys, rule patterns, lockouts, clean-up and connection limits. The GuardTest
 * fixture gives each test its own database in a temporary directory, a logger that writes to that
 * database, a fake clock and a Guard on top of them. Tests alter settings_ or move clock_ between
 * calls and then read the tables directly to see what was stored. Because the tests set the time
 * themselves, the ends of windows and lockouts are checked to the millisecond.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quorvalis::guard {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

// Covers ports, brackets, letter case, leading zeros and the placing of "::". Inputs that are not
// plain addresses, such as one with a zone suffix, must come through unchanged.
TEST(IP, CanonicalKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1:23", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:4000", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"[2001:DB8:0:0:0:0:0:1]:22", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::]:2323", "::"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::1.2.3.4", "::102:304"},                        // not mapped: stays IPv6
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"not-an-address", "not-an-address"},
      {"host.example:23", "host.example"},
      {"192.0.2.01", "192.0.2.01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IP(c.in), c.want) << c.in;
}

// Each range is expected back with its host bits cleared, and lengths beyond 32 or 128 are refused
// along with malformed ones.
TEST(NormalizePattern, CanonicalRulesAndRefusals) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {" 192.0.2.7 ", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"192.0.2.7/24", "192.0.2.0/24"},  // host bits dropped
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"2001:db8::77/64", "2001:db8::/64"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},  // a mapped prefix is the IPv4 one
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"192.0.2.256", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizePattern(c.in);
    if (c.want == nullptr) {
      // Besides failing, a refusal must carry ErrBadPattern, so another kind of error does not
      // pass.
      EXPECT_TRUE(!got && Is(got.error(), ErrBadPattern)) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Verdict, Messages) {
  EXPECT_EQ((Verdict{true, {}}.Message()), "Access from your address is blocked.");
  std::tm local{};
  // Years count from 1900 and months from 0, so this is December 2026.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 15;
  local.tm_hour = 7;
  local.tm_min = 5;
  // With 59 seconds the expected text is still 07:05, which shows that the message drops seconds
  // instead of rounding.
  local.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  // mktime reads the fields as local time and Message prints local time, so the expected text
  // holds in whichever zone the test runs.
  TimePoint until = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(Verdict({true, until}).Message(),
            "Too many failed logins from your address -- try again after 07:05.");
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    logs_ = std::make_unique<applog::Store>(*db_);
    logger_ = std::make_unique<applog::Logger>(logs_.get(), "bbs");
    // The lambda reads settings_ at each call, so a test can change a setting and the next Guard
    // call uses it.
    guard_ = std::make_unique<Guard>(
        *db_, [this] { return settings_; }, *logger_, clock_);
  }

  // Inserts the pattern as written, without NormalizePattern, so that matching can be tested on
  // rows that are not canonical or not valid at all.
  void Rule(const std::string& pattern, const std::string& kind) {
    ASSERT_TRUE(
        db_->Run("INSERT INTO ip_rules (pattern, kind, created_at) VALUES (?, ?, 0)", pattern, kind)
            .ok());
  }
  Verdict Fail(const std::string& ip, const std::string& handle = "alice") {
    auto v = guard_->Fail(ip, handle, "telnet");
    EXPECT_TRUE(v.ok()) << v.error().Text();
    // A failed call has already been reported above; the empty verdict just lets the test carry
    // on.
    return v.ok() ? *v : Verdict{};
  }
  // Fails n times; every verdict but the last must admit.
  Verdict FailTimes(const std::string& ip, int n) {
    for (int i = 1; i < n; i++) EXPECT_FALSE(Fail(ip).Blocked) << "failure " << i;
    return Fail(ip);
  }
  Verdict Check(const std::string& ip) {
    auto v = guard_->Check(ip);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : Verdict{};
  }
  std::int64_t Count(const std::string& sql) {
    // Starting at -1 keeps a query that delivered no row from looking like a count of zero.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }
  std::int64_t Failures(const std::string& ip) {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(
                       "SELECT COUNT(*) FROM login_failures WHERE ip = ?",
                       [&](const db::Row& r) { n = r.Int(0); }, ip)
                    .ok());
    return n;
  }
  std::int64_t Strikes(const std::string& ip) {
    // An address without a lockout row reads as 0 strikes.
    std::int64_t n = 0;
    (void)db_->QueryRow(
        "SELECT strikes FROM ip_lockouts WHERE ip = ?", [&](const db::Row& r) { n = r.Int(0); },
        ip);
    return n;
  }
  std::string LastLog() {
    std::string text;
    (void)db_->QueryRow("SELECT level || ' ' || message FROM logs ORDER BY id DESC LIMIT 1",
                        [&](const db::Row& r) { text = r.Text(0); });
    return text;
  }

  // Members are destroyed in reverse order, so the Guard goes first, then what it refers to, and
  // the temporary directory last.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<applog::Store> logs_;
  std::unique_ptr<applog::Logger> logger_;
  testing::FakeClock clock_;
  Settings settings_;  // the defaults: on, 5, 10m, 15m, 24h
  std::unique_ptr<Guard> guard_;
};

TEST_F(GuardTest, FifthFailureLocksOutForFifteenMinutes) {
  TimePoint start = clock_.Now();
  Verdict v = FailTimes("10.0.0.1", 5);
  ASSERT_TRUE(v.Blocked);
  EXPECT_EQ(v.Until, start + 15min);
  // The lockout has used up the five failures, so the next count starts from nothing.
  EXPECT_EQ(Failures("10.0.0.1"), 0);
  EXPECT_EQ(Strikes("10.0.0.1"), 1);
  EXPECT_EQ(LastLog(),
            "warn locked out 10.0.0.1 for 15m0s: 5 failed logins in 10m0s "
            "(last: alice via telnet)");
  std::string reason;
  std::int64_t locked_at = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT reason, locked_at FROM ip_lockouts WHERE ip = '10.0.0.1'",
                            [&](const db::Row& r) {
                              reason = r.Text(0);
                              locked_at = r.Int(1);
                            })
                  .ok());
  EXPECT_EQ(reason, "5 failed logins in 10m0s (last: alice via telnet)");
  EXPECT_EQ(locked_at, Clock::UnixMillis(start));

  // Blocked until the lockout ends; other addresses are untouched.
  clock_.Advance(15min - 1ms);
  EXPECT_EQ(Check("10.0.0.1").Until, start + 15min);
  EXPECT_FALSE(Check("10.0.0.2").Blocked);
  clock_.Advance(1ms);
  EXPECT_FALSE(Check("10.0.0.1").Blocked);
}

TEST_F(GuardTest, OnlyFailuresWithinTheWindowCount) {
  FailTimes("10.0.0.1", 4);
  clock_.Advance(10min);  // the first four are now exactly one window old
  // The earlier four lie exactly on the edge of the window and drop out, so this failure counts as
  // the first.
  EXPECT_FALSE(Fail("10.0.0.1").Blocked);
  // These bring the count to four, and the next failure is the fifth and locks.
  EXPECT_FALSE(FailTimes("10.0.0.1", 3).Blocked);
  EXPECT_TRUE(Fail("10.0.0.1").Blocked);

  // A correct password forgets the address's failures, and only those.
  FailTimes("10.0.0.3", 4);
  FailTimes("10.0.0.4", 2);
  ASSERT_TRUE(guard_->Succeed("10.0.0.3").ok());
  EXPECT_EQ(Failures("10.0.0.3"), 0);
  EXPECT_EQ(Failures("10.0.0.4"), 2);
  // Without Succeed this would have been the fifth failure in the window.
  EXPECT_FALSE(Fail("10.0.0.3").Blocked);
}

// Walks one address through eight lockouts, each timed from the end of the one before. The length
// grows from 15 to 60, 240 and 960 minutes and then stays at the 1440-minute ceiling. A wait of 23
// hours, or of one minute less than a day, still escalates, while a full 24 hours returns to 15
// minutes and one strike.
TEST_F(GuardTest, RepeatedLockoutsEscalateAndResetAfterAQuietDay) {
  const std::string ip = "2001:db8::7";
  struct Step {
    std::chrono::minutes wait_after_previous_end;
    std::chrono::minutes want;
    int strikes;
    const char* logged;
  } steps[] = {
      {0min, 15min, 1, "15m0s"},   {30min, 60min, 2, "1h0m0s"},      {0min, 240min, 3, "4h0m0s"},
      {23h, 960min, 4, "16h0m0s"}, {0min, 1440min, 5, "24h0m0s"},    {60min, 1440min, 6, "24h0m0s"},
      {24h, 15min, 1, "15m0s"},    {24h - 1min, 60min, 2, "1h0m0s"},
  };
  TimePoint prev_end = clock_.Now();
  for (const auto& s : steps) {
    // The five failures of a step all happen at this one moment, so the lockout is measured from
    // it.
    clock_.Set(prev_end + s.wait_after_previous_end);
    TimePoint now = clock_.Now();
    Verdict v = FailTimes(ip, 5);
    ASSERT_TRUE(v.Blocked) << s.strikes;
    EXPECT_EQ(v.Until, now + s.want) << s.strikes;
    EXPECT_EQ(Strikes(ip), s.strikes);
    std::string want = Sprintf("warn locked out %s for %s: 5 failed logins", ip, s.logged);
    EXPECT_EQ(LastLog().substr(0, want.size()), want) << s.strikes;
    // The next wait is counted from the end of the lockout, not from its start.
    prev_end = v.Until;
  }
}

TEST_F(GuardTest, LockoutLengthLimits) {
  struct Case {
    const char* name;
    // Given in the order enabled, failure limit, window, first lockout length and ceiling.
    Settings settings;
    std::int64_t stored_strikes;  // 0: no earlier lockout
    std::chrono::milliseconds want;
  } cases[] = {
      {"huge strike count saturates", {}, 1000000, 24h},
      {"first lockout above the ceiling", {true, 5, 10min, 48h, 24h}, 0, 24h},
      {"zero lockout length", {true, 5, 10min, 0min, 24h}, 0, 24h},
      {"negative lockout length", {true, 5, 10min, -5min, 24h}, 0, 24h},
      {"escalation below a high ceiling", {true, 5, 10min, 15min, 100000h}, 9, 15min * 262144},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new address per case keeps one case's lockout from adding strikes to the next.
    std::string ip = Sprintf("192.0.2.%d", ++n);
    settings_ = c.settings;
    if (c.stored_strikes > 0) {
      // The seeded lockout ended one second ago, recent enough for its strikes to count.
      ASSERT_TRUE(db_->Run("INSERT INTO ip_lockouts (ip, until, locked_at, strikes) VALUES "
                           "(?, ?, 0, ?)",
                           ip, clock_.NowUnixMillis() - 1000, c.stored_strikes)
                      .ok());
    }
    Verdict v = FailTimes(ip, 5);
    ASSERT_TRUE(v.Blocked) << c.name;
    EXPECT_EQ(v.Until, clock_.Now() + c.want) << c.name;
  }
}

TEST_F(GuardTest, ZeroMaxFailuresLocksOutAtOnce) {
  settings_.max_failures = 0;
  // The count is already 1 when it is compared with the limit of 0.
  Verdict v = Fail("10.0.0.9");
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(LastLog(),
            "warn locked out 10.0.0.9 for 15m0s: 1 failed logins in 10m0s "
            "(last: alice via telnet)");
}

TEST_F(GuardTest, AllowRuleWinsAndAllowedFailuresAreNotRecorded) {
  // This address is also inside the allowed range below, so both kinds of rule match it and allow
  // has to win.
  Rule("10.1.2.3", "block");
  Rule("10.0.0.0/8", "allow");
  Rule("192.0.2.7", "block");
  EXPECT_FALSE(Check("10.1.2.3").Blocked);
  // Six failures are more than the default limit of five, so an address that was being counted
  // would be locked out.
  for (int i = 0; i < 6; i++) EXPECT_FALSE(Fail("10.1.2.3").Blocked);
  EXPECT_EQ(Failures("10.1.2.3"), 0);

  Verdict blocked = Check("192.0.2.7");
  EXPECT_TRUE(blocked.Blocked);
  EXPECT_EQ(blocked.Until, TimePoint{});
  EXPECT_EQ(blocked.Message(), "Access from your address is blocked.");
  // A rule-blocked address's failures are recorded like any other.
  EXPECT_FALSE(Fail("192.0.2.7").Blocked);
  EXPECT_EQ(Failures("192.0.2.7"), 1);
}

// Pairs one stored pattern with one address. The malformed patterns near the end of the table must
// match nothing and must not make Check fail.
TEST_F(GuardTest, RuleMatching) {
  struct Case {
    const char* pattern;
    const char* ip;
    bool applies;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.90", false},
      {"203.0.113.0/24", "203.0.113.255", true},
      {"203.0.113.0/24", "203.0.114.0", false},
      {"203.0.113.128/25", "203.0.113.127", false},
      {"203.0.113.128/25", "203.0.113.128", true},
      {"203.0.113.9/32", "203.0.113.9", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"::/0", "198.51.100.1", false},      // and the reverse
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // a mapped range is an IPv4 range
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"2001:DB8:0::1", "2001:db8::1", true},  // the same address written differently
      {"::ffff:198.51.100.1", "198.51.100.1", true},
      {"bad-host", "bad-host", true},  // text that is no address matches only itself
      {"bad-host", "198.51.100.1", false},
      {"203.0.113.0/33", "203.0.113.1", false},
      {"203.0.113.0/", "203.0.113.1", false},
      {"203.0.113/24", "203.0.113.1", false},
      {"203.0.113.0/+8", "203.0.113.1", false},
      {"2001:db8::/129", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    // Removing the previous rule leaves exactly one pattern to decide each case.
    ASSERT_TRUE(db_->Run("DELETE FROM ip_rules").ok());
    Rule(c.pattern, "block");
    EXPECT_EQ(Check(c.ip).Blocked, c.applies) << c.pattern << " vs " << c.ip;
  }
}

TEST_F(GuardTest, DisabledLockoutsIgnoreRowsButRulesStillApply) {
  Verdict v = FailTimes("10.0.0.1", 5);
  ASSERT_TRUE(v.Blocked);
  settings_.lockout_enabled = false;
  EXPECT_FALSE(Check("10.0.0.1").Blocked);
  EXPECT_FALSE(Fail("10.0.0.5").Blocked);
  // While lockouts are off, failures are not recorded either.
  EXPECT_EQ(Failures("10.0.0.5"), 0);
  Rule("10.0.0.1", "block");
  EXPECT_TRUE(Check("10.0.0.1").Blocked);
  settings_.lockout_enabled = true;
  ASSERT_TRUE(db_->Run("DELETE FROM ip_rules").ok());
  // The row survived the time lockouts were off and the clock has not moved, so the same end
  // applies again.
  EXPECT_EQ(Check("10.0.0.1").Until, v.Until);
}

TEST_F(GuardTest, CleanUpRunsAtMostEveryTenMinutes) {
  // Seeds two failures and two lockouts, in each pair one a millisecond past its age limit and one
  // a minute short of it, so a clean-up should delete just the first of each.
  auto seed = [&] {
    std::int64_t now = clock_.NowUnixMillis();
    ASSERT_TRUE(db_->Run("INSERT INTO login_failures (ip, at) VALUES ('10.9.9.1', ?), "
                         "('10.9.9.2', ?)",
                         now - (24h + 1ms) / 1ms, now - (24h - 1min) / 1ms)
                    .ok());
    // The younger lockout survives earlier clean-ups, so seeding again has to replace it.
    ASSERT_TRUE(db_->Run("INSERT OR REPLACE INTO ip_lockouts (ip, until, locked_at) VALUES "
                         "('10.9.9.3', ?, 0), ('10.9.9.4', ?, 0)",
                         now - (7 * 24h + 1ms) / 1ms, now - (7 * 24h - 1min) / 1ms)
                    .ok());
  };
  // Prints the four counts in seeding order: "0 1 0 1" means a clean-up ran, "1 1 1 1" that none
  // did.
  auto remaining = [&] {
    return Sprintf("%d %d %d %d", Failures("10.9.9.1"), Failures("10.9.9.2"),
                   Count("SELECT COUNT(*) FROM ip_lockouts WHERE ip = '10.9.9.3'"),
                   Count("SELECT COUNT(*) FROM ip_lockouts WHERE ip = '10.9.9.4'"));
  };
  seed();
  Fail("10.0.0.1");
  EXPECT_EQ(remaining(), "0 1 0 1");

  // Failures are inserted without replacing, so leftovers would push the counts above 1.
  ASSERT_TRUE(db_->Run("DELETE FROM login_failures").ok());
  // Exactly ten minutes is still within the pause; the extra millisecond further down ends it.
  clock_.Advance(10min);
  seed();
  Fail("10.0.0.1");
  EXPECT_EQ(remaining(), "1 1 1 1");  // too soon
  clock_.Advance(1ms);
  Fail("10.0.0.1");
  EXPECT_EQ(remaining(), "0 1 0 1");
  // Check and Succeed never clean up.
  ASSERT_TRUE(db_->Run("DELETE FROM login_failures").ok());
  // An hour is well past the pause, so a clean-up left undone here is due to the calls and not the
  // clock.
  clock_.Advance(1h);
  seed();
  (void)Check("10.0.0.1");
  ASSERT_TRUE(guard_->Succeed("10.0.0.1").ok());
  EXPECT_EQ(remaining(), "1 1 1 1");
}

TEST_F(GuardTest, ControlBytesInHandlesStayOutOfTheLog) {
  // With a limit of 1 the first failure already writes the log line.
  settings_.max_failures = 1;
  // The handle carries an escape byte and a newline. The log must show them as the visible text
  // \x1b and \x0a, with the printable characters unchanged.
  Fail("10.0.0.1", "ev\x1b[2Jil\n");
  EXPECT_EQ(LastLog(),
            "warn locked out 10.0.0.1 for 15m0s: 1 failed logins in 10m0s "
            "(last: ev\\x1b[2Jil\\x0a via telnet)");
}

TEST_F(GuardTest, DatabaseErrorsAreWrapped) {
  ASSERT_TRUE(db_->Exec("DROP TABLE ip_rules").ok());
  auto c = guard_->Check("10.0.0.1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "guard: no such table: ip_rules");
  // Fail consults the rules before anything else, so the missing rules table stops it too.
  EXPECT_FALSE(guard_->Fail("10.0.0.1", "a", "ssh").ok());
  // Succeed does not read the rules, so its own table has to go before it fails.
  ASSERT_TRUE(db_->Exec("DROP TABLE login_failures").ok());
  EXPECT_EQ(guard_->Succeed("10.0.0.1").Text(), "guard: no such table: login_failures");
}

TEST(Conns, LimitPerAddress) {
  Conns conns;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(conns.Open("10.0.0.1", 3)) << i;
  EXPECT_FALSE(conns.Open("10.0.0.1", 3));
  EXPECT_TRUE(conns.Open("10.0.0.2", 3));
  conns.Close("10.0.0.1");
  // One Close makes room for exactly one more, which also shows that the refused Open above was
  // not counted.
  EXPECT_TRUE(conns.Open("10.0.0.1", 3));
  EXPECT_FALSE(conns.Open("10.0.0.1", 3));

  // A Close without an Open does not raise the allowance.
  conns.Close("10.0.0.7");
  conns.Close("10.0.0.7");
  // Had the two stray Close calls left the count at -2, the second Open below would be let in.
  EXPECT_TRUE(conns.Open("10.0.0.7", 1));
  EXPECT_FALSE(conns.Open("10.0.0.7", 1));

  // Zero and negative limits both mean no limit.
  for (int max : {0, -1}) {
    for (int i = 0; i < 10; i++) EXPECT_TRUE(conns.Open("10.0.0.8", max));
  }
}

TEST(Conns, ConcurrentOpensRespectTheLimit) {
  Conns conns;
  // The threads raise this counter at the same time, so it has to be atomic.
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&] {
      if (conns.Open("10.0.0.1", 5)) accepted++;
    });
  }
  for (auto& t : threads) t.join();
  // Which threads get in is open, but five of the sixteen must.
  EXPECT_EQ(accepted.load(), 5);
  for (int i = 0; i < 5; i++) conns.Close("10.0.0.1");
  // With a limit of 1 this succeeds only if the five Close calls brought the count back to zero.
  EXPECT_TRUE(conns.Open("10.0.0.1", 1));
}

}  // namespace
}  // namespace quorvalis::guard
