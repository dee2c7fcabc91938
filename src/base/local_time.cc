#include "base/local_time.h"

#include <array>
#include <ctime>

#include "base/strings.h"

namespace quorvalis {

namespace {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

constexpr std::chrono::hours kLongestFixedOffset{24};

const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// The host's offset east of UTC at t. localtime_r reads TZ as the C library
// does everywhere else in the process.
std::chrono::seconds HostOffset(Seconds t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace

// What a Zone amounts to at one instant: a cctz zone, and a shift applied to
// the instant first (for offsets cctz does not hold as zones).
struct ZoneAt {
  cctz::time_zone zone;
  std::chrono::seconds shift{0};

  static ZoneAt Of(const Zone& z, Seconds t) {
    switch (z.kind_) {
      case Zone::Kind::kLocal:
        return {cctz::fixed_time_zone(HostOffset(t)), std::chrono::seconds{0}};
      case Zone::Kind::kShift:
        return {cctz::utc_time_zone(), z.shift_};
      case Zone::Kind::kNamed:
        break;
    }
    return {z.zone_, std::chrono::seconds{0}};
  }
};

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  return z;
}

Zone Zone::UTC() { return Zone(cctz::utc_time_zone()); }

Zone Zone::Fixed(std::chrono::seconds offset_east) {
  if (offset_east >= -kLongestFixedOffset && offset_east <= kLongestFixedOffset) {
    return Zone(cctz::fixed_time_zone(offset_east));
  }
  Zone z;
  z.kind_ = Kind::kShift;
  z.shift_ = offset_east;
  return z;
}

CivilTime ToCivil(std::chrono::system_clock::time_point t, const Zone& zone) {
  Seconds secs = std::chrono::floor<std::chrono::seconds>(t);
  ZoneAt at = ZoneAt::Of(zone, secs);
  cctz::time_zone::absolute_lookup lookup = at.zone.lookup(secs + at.shift);
  return {lookup.cs, std::chrono::seconds(lookup.offset) + at.shift};
}

std::chrono::system_clock::time_point FromCivil(const cctz::civil_second& civil,
                                                const Zone& zone) {
  if (zone.kind_ == Zone::Kind::kLocal) {
    // mktime's own rules for a wall-clock time the host skips or repeats.
    std::tm tm{};
    tm.tm_year = static_cast<int>(civil.year() - 1900);
    tm.tm_mon = civil.month() - 1;
    tm.tm_mday = civil.day();
    tm.tm_hour = civil.hour();
    tm.tm_min = civil.minute();
    tm.tm_sec = civil.second();
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  if (zone.kind_ == Zone::Kind::kShift) {
    return Seconds(std::chrono::seconds(civil - kEpoch) - zone.shift_);
  }
  return cctz::convert(civil, zone.zone_);
}

std::string FormatTime(std::string_view format, std::chrono::system_clock::time_point t,
                       const Zone& zone) {
  Seconds secs = std::chrono::floor<std::chrono::seconds>(t);
  ZoneAt at = ZoneAt::Of(zone, secs);
  if (at.shift == std::chrono::seconds{0}) return cctz::format(std::string(format), t, at.zone);
  return cctz::format(std::string(format), secs + at.shift, at.zone);
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const char* format,
                                                               std::string_view text,
                                                               const Zone& zone) {
  // cctz::parse refuses a day past the end of its month; the C library's
  // field reading with a carry over is what stored texts have always had.
  std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return FromCivil(cctz::civil_second(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec),
                   zone);
}

std::optional<int> MonthFromAbbreviation(std::string_view name) {
  if (name.size() != 3) return std::nullopt;
  // Every packet date is read through here: the names are formatted once.
  static const std::array<std::string, 12> kAbbreviations = [] {
    std::array<std::string, 12> names;
    for (int month = 1; month <= 12; month++) {
      names[month - 1] = cctz::format(
          "%b", cctz::convert(cctz::civil_second(2000, month, 1, 0, 0, 0), cctz::utc_time_zone()),
          cctz::utc_time_zone());
    }
    return names;
  }();
  for (int month = 1; month <= 12; month++) {
    if (EqualFold(kAbbreviations[month - 1], name)) return month;
  }
  return std::nullopt;
}

}  // namespace quorvalis
