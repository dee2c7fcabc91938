/*
 * Checks the conversion between time points and wall-clock text or fields in UTC, named,
 * fixed-offset and host zones. The formatting and host-zone cases share one fixed instant, so
 * their expected strings differ only by zone and format, while the carry-over cases compare two
 * conversions with each other. The host-zone cases change TZ for the whole process through a
 * scoped guard, so Zone::Local() has to be used while that guard is alive.
 */
#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quorvalis {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// 2025-12-11 05:48:20.120 UTC, a Thursday.
const TimePoint kInstant{milliseconds(1765432100120)};

// Sets TZ for one test and puts the previous setting back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because setenv may overwrite the storage that getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds nullopt when TZ was unset, so the destructor removes the variable instead of leaving it
  // set to some value.
  std::optional<std::string> old_;
};

// With 05:48 UTC on the 11th, an offset of -5:30 gives 00:18 on the same day.
TEST(LocalTime, FormatsInEachKindOfZone) {
  cctz::time_zone berlin;
  ASSERT_TRUE(cctz::load_time_zone("Europe/Berlin", &berlin));
  struct Case {
    const char* format;
    Zone zone;
    const char* want;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", Zone::UTC(), "2025-12-11 05:48:20"},
      {"%d %b %y  %H:%M:%S", Zone::UTC(), "11 Dec 25  05:48:20"},
      {"%a, %d %b %Y %H:%M:%S %z", Zone(berlin), "Thu, 11 Dec 2025 06:48:20 +0100"},
      {"%H:%M %z", Zone::Fixed(-hours(5) - std::chrono::minutes(30)), "00:18 -0530"},
      // More than a day east: the wall clock is shifted all the same.
      {"%d %H:%M", Zone::Fixed(hours(30)), "12 11:48"},
      {"%H:%M:%E3S", Zone::UTC(), "05:48:20.120"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.format, kInstant, c.zone), c.want) << c.format;
  }
}

TEST(LocalTime, HostZoneFollowsTZIncludingPOSIXRules) {
  {
    // POSIX rules count offsets west of UTC as positive, so CET-1 lies one hour east.
    ScopedTZ tz("CET-1");
    EXPECT_EQ(FormatTime("%H:%M %z", kInstant, Zone::Local()), "06:48 +0100");
    CivilTime c = ToCivil(kInstant, Zone::Local());
    EXPECT_EQ(c.civil, cctz::civil_second(2025, 12, 11, 6, 48, 20));
    EXPECT_EQ(c.utc_offset, hours(1));
    // Civil fields hold whole seconds, so the instant's 120 ms are lost and the round trip gives
    // its floor.
    EXPECT_EQ(FromCivil(c.civil, Zone::Local()), std::chrono::floor<seconds>(kInstant));
  }
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(FormatTime("%H:%M %z", kInstant, Zone::Local()), "05:48 +0000");
  }
}

TEST(LocalTime, CivilFieldsCarryOver) {
  const cctz::civil_second march_first(2024, 3, 1, 0, 0, 0);
  // February 2024 has 29 days, so day 31 lands on 2 March, 24 hours after march_first.
  EXPECT_EQ(FromCivil(cctz::civil_second(2024, 2, 31, 0, 0, 0), Zone::UTC()),
            FromCivil(march_first, Zone::UTC()) + hours(24));
  EXPECT_EQ(FromCivil(cctz::civil_second(2024, 2, 29, 24, 0, 0), Zone::UTC()),
            FromCivil(march_first, Zone::UTC()));
  // A shifting zone and a cctz fixed zone agree on the same offset's direction.
  EXPECT_EQ(FromCivil(march_first, Zone::Fixed(hours(30))),
            FromCivil(march_first, Zone::UTC()) - hours(30));
  EXPECT_EQ(FromCivil(march_first, Zone::Fixed(hours(3))),
            FromCivil(march_first, Zone::UTC()) - hours(3));
  // Midnight on 1 March at 30 hours east is 18:00 UTC on 28 February, and the way back must
  // restore it.
  EXPECT_EQ(ToCivil(FromCivil(march_first, Zone::Fixed(hours(30))), Zone::Fixed(hours(30))).civil,
            march_first);
}

TEST(LocalTime, ParsesWholeTextsWithCarryOver) {
  const char* format = "%Y-%m-%d %H:%M:%S";
  EXPECT_EQ(ParseTime(format, "2025-12-11 05:48:20", Zone::UTC()),
            std::chrono::floor<seconds>(kInstant));
  EXPECT_EQ(ParseTime(format, "2024-02-30 00:00:00", Zone::UTC()),
            ParseTime(format, "2024-03-01 00:00:00", Zone::UTC()));
  EXPECT_EQ(ParseTime(format, "2025-12-11 06:48:20", Zone::Fixed(hours(1))),
            std::chrono::floor<seconds>(kInstant));
  // Trailing text, text that ends before the format does, and month 13 are refused; a month does
  // not carry over as a day does.
  for (const char* bad : {"2025-12-11 05:48:20x", "2025-12-11", "", "2025-13-01 00:00:00"}) {
    EXPECT_EQ(ParseTime(format, bad, Zone::UTC()), std::nullopt) << bad;
  }
}

TEST(LocalTime, MonthAbbreviations) {
  struct Case {
    const char* name;
    std::optional<int> want;
  } cases[] = {{"Jan", 1}, {"feb", 2}, {"DEC", 12}, {"sEp", 9},           {"January", std::nullopt},
               {"", std::nullopt}, {"Ja", std::nullopt}, {"Jam", std::nullopt}, {"Jan ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(MonthFromAbbreviation(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quorvalis
