// Inter-BBS last callers: the small record each board posts to a shared
// echomail data area after every call, and reading the newest records of all
// boards back. Records are ROT47-scrambled text blocks; two block forms are
// read (the line-per-field form this board writes, and a tabular form some
// other systems write). Bodies come from other systems: parsing is linear
// and never fails, it only skips what it cannot read.
//
// Thread-safety: free functions; Recent uses the message store's own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "message/message.h"

namespace quorvalis::lastcallers {

inline constexpr std::string_view kAuthor = "ibbslastcall";
inline constexpr std::string_view kSubject = "ibbslastcall-data";

struct Record {
  std::string Alias;
  std::string BBS;
  std::string Location;
  std::string System;
  std::string Address;
  std::string Date;  // MM/DD/YY
  std::string Time;  // FormatTime
  bool operator==(const Record&) const = default;
};

// ROT47 of the printable ASCII range; applying it twice gives the input.
std::string Rot47(std::string_view text);
std::string Encode(const Record& r);
std::vector<Record> Parse(std::string_view body);
// The newest records of the area with this tag, newest first, at most limit;
// an area that does not exist gives an empty list.
Result<std::vector<Record>> Recent(message::Store& messages, const std::string& area_tag,
                                   int limit);
// "03:07p": the 12-hour clock of the civil time given.
std::string FormatTime(int hour, int minute);
// "MM/DD/YY".
std::string FormatDate(int year, int month, int day);
// "America/New_York" -> "New York"; empty without a "/".
std::string PlaceFromTimezone(std::string_view zone);

}  // namespace quorvalis::lastcallers
