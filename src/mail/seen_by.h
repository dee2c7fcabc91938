// SEEN-BY and PATH: the control lines at the end of an echomail text that
// say which systems have a message (SEEN-BY) and which it passed through
// (PATH). Read and written in the 2-D form ("SEEN-BY: 5020/1 2 3 5030/100":
// a number without a slash belongs to the last net named), SEEN-BY sorted,
// every line under 80 columns, points never listed.
//
// Whatever a link sends, no more than kMaxControlEntries entries of either
// kind are kept; the rest are dropped and the result says so, for the log.
//
// Thread-safety: pure functions over values.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail.h"

namespace quorvalis::mail {

// A system as SEEN-BY and PATH name it: net and node, no zone, no point.
struct NetNode {
  int Net = 0;
  int Node = 0;
  auto operator<=>(const NetNode&) const = default;
  std::string String() const;  // "5020/1042"
};
inline NetNode NetNodeOf(const Address& a) { return NetNode{a.Net, a.Node}; }

// Far beyond real messages (a few dozen systems): a hostile SEEN-BY of
// megabytes cannot make every message we forward grow with it.
inline constexpr size_t kMaxControlEntries = 1000;

// An echomail text taken apart at its trailing control lines.
struct ControlLines {
  // The text before the trailing SEEN-BY, PATH and blank lines: kludges,
  // text, tear and origin line, as they were.
  std::string text;
  std::vector<NetNode> seen_by;  // sorted, without repeats
  std::vector<NetNode> path;     // in the order read
  bool truncated = false;        // entries beyond the cap were dropped
};

// Reads the trailing SEEN-BY and PATH lines (any letter case; "\x01PATH:"
// or "PATH:", CR LF or LF line ends) in 2-D form. Tokens that are not
// numbers (or nets and nodes beyond 65535) and those with a zone or a point
// are skipped; a bare node before any net is skipped.
ControlLines SplitControlLines(std::string_view body, size_t cap = kMaxControlEntries);

// The 2-D entries of one SEEN-BY or PATH value ("5020/1 2 5030/7"),
// appended to out while it holds fewer than cap; true when any was dropped.
bool ParseNetNodes(std::string_view value, std::vector<NetNode>& out, size_t cap);

// "SEEN-BY: ..." lines for the entries, sorted by net then node, repeats
// removed, each line under 80 columns and ended by LF; empty for none.
std::string FormatSeenBy(std::vector<NetNode> nodes);
// "\x01PATH: ..." lines for the entries in their order, each under 80
// columns and ended by LF; empty for none.
std::string FormatPath(const std::vector<NetNode>& path);

// What an echomail text says when we send it on to a set of links: its text
// as it came (through the origin line), then SEEN-BY of what it arrived
// with plus us plus every link of sent_to (points left out), then PATH of
// what it arrived with plus us (not twice in a row). A local post passes
// its text with no control lines and gets SEEN-BY of us and the links, PATH
// of us. truncated: the arriving lines held more than kMaxControlEntries.
struct ExportedText {
  std::string body;  // LF line ends
  bool truncated = false;
};
ExportedText ExportEchoText(std::string_view body, const Address& ours,
                            const std::vector<Address>& sent_to);

}  // namespace quorvalis::mail
