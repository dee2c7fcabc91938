// Wall-clock time for people and file formats: the one place that turns a
// time point into calendar fields or text in some zone, and calendar fields
// back into a time point.
//
//   FormatTime("%Y-%m-%d %H:%M:%S", t, Zone::Local())      "2025-12-11 06:48:20"
//   FormatTime("%d %b %y  %H:%M:%S", t, Zone::UTC())        "11 Dec 25  05:48:20"
//   ToCivil(t, Zone::Fixed(std::chrono::hours(1))).civil.hour()
//   FromCivil(cctz::civil_second(2024, 3, 1, 0, 0, 0), Zone::Local())
//
// A Zone is a cctz zone (a named IANA zone, UTC, a fixed offset) or the
// host's local time. The host's local time is read from the C library, which
// honours every TZ setting a sysop may use, POSIX rules such as "CET-1"
// included (cctz would refuse those and fall back to UTC). Formatting is
// cctz::format in every case (strftime-like: %Y %m %d %H %M %S %y %a %b %z
// %Ez and cctz's %E extensions); for the host zone %Z shows the offset.
//
// Thread-safety: every function may be called from any thread; Zone is a
// small value.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvalis {

class Zone {
 public:
  // A named zone (e.g. from cctz::load_time_zone) is a zone as it is.
  Zone(const cctz::time_zone& zone) : zone_(zone) {}  // NOLINT(google-explicit-constructor)

  // The host's local time, as the C library sees it at the time of the call.
  static Zone Local();
  static Zone UTC();
  // A fixed offset east of UTC. Offsets of more than a day (which cctz does
  // not hold) shift the time all the same.
  static Zone Fixed(std::chrono::seconds offset_east);

 private:
  Zone() = default;
  friend struct ZoneAt;
  friend std::chrono::system_clock::time_point FromCivil(const cctz::civil_second& civil,
                                                         const Zone& zone);
  enum class Kind { kNamed, kLocal, kShift };
  Kind kind_ = Kind::kNamed;
  cctz::time_zone zone_;
  std::chrono::seconds shift_{0};
};

// A time point seen in one zone.
struct CivilTime {
  cctz::civil_second civil;
  std::chrono::seconds utc_offset{0};  // east of UTC
};

CivilTime ToCivil(std::chrono::system_clock::time_point t, const Zone& zone);

// The time point of a wall-clock time in the zone. Fields out of range carry
// over as in ordinary calendar arithmetic (cctz::civil_second normalises
// them: day 32 of January is 1 February). In the host zone a time that falls
// into a clock change is resolved as mktime does.
std::chrono::system_clock::time_point FromCivil(const cctz::civil_second& civil, const Zone& zone);

std::string FormatTime(std::string_view format, std::chrono::system_clock::time_point t,
                       const Zone& zone);

// Reads text written in a strptime format (fields as the C library reads
// them, the whole text consumed) as a wall-clock time in the zone. Days and
// seconds past the end of their month or minute carry over, as FromCivil.
std::optional<std::chrono::system_clock::time_point> ParseTime(const char* format,
                                                               std::string_view text,
                                                               const Zone& zone);

// The month number (1-12) of an English three-letter month name, in any
// letter case ("Jan", "FEB"); nullopt for anything else.
std::optional<int> MonthFromAbbreviation(std::string_view name);

}  // namespace quorvalis
