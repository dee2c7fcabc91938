// The kludge block of an FTN message text: the lines beginning with SOH
// (^A) at its top, right after the AREA line of echomail (MSGID, REPLY, PID,
// TZUTC, CHRS and whatever else the writer put there). Echomail keeps the
// block it arrived with so that forwarding passes it on as it came.
//
// Whatever a link sends, a kept block holds no more than kMaxKludgeLines
// lines and kMaxKludgeBytes bytes; the lines beyond are dropped (whole) and
// counted, for the log.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvalis::mail {

// Real messages carry a handful of kludges of a few dozen bytes each.
inline constexpr size_t kMaxKludgeLines = 64;
inline constexpr size_t kMaxKludgeBytes = 4096;

struct KludgeBlock {
  std::string lines;   // each with its SOH and ended by LF, in their order
  size_t dropped = 0;  // lines left out for the caps
};

// The kludge lines at the top of a text with LF line ends (a trailing CR of
// a line is dropped), stepping over a first "AREA:" line; kept in order
// while within max_lines and max_bytes.
KludgeBlock LeadingKludges(std::string_view text, size_t max_lines = kMaxKludgeLines,
                           size_t max_bytes = kMaxKludgeBytes);

// The value of the first line of a block named name ("MSGID", "TZUTC"; the
// name is followed by a colon or a space, compared ignoring case), trimmed;
// empty when there is none.
std::string KludgeValue(std::string_view block, std::string_view name);

// A kept block as it goes on to the next system: the same lines in the same
// order, without INTL, FMPT and TOPT, which name the hop the message
// arrived by (the packet writer adds those of the next hop).
std::string ForwardedKludges(std::string_view block);

}  // namespace quorvalis::mail
