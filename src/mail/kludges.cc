/*
 * Collects, queries and filters the SOH lines at the top of a message text. LeadingKludges cuts
 * the block out of a text and normalises its line ends; KludgeValue and ForwardedKludges then walk
 * such a block line by line, using NameOf to split the name from its value. No state is kept
 * between calls.
 */
#include "mail/kludges.h"

#include "base/strings.h"

namespace quorvalis::mail {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The kludge's name: what follows the SOH up to a colon or a space.
std::string_view NameOf(std::string_view line, std::string_view* rest) {
  // A line without SOH has an empty name, and rest is left untouched. "MSGID: 2:5020/1" behind an
  // SOH gives "MSGID" and " 2:5020/1", the space still in place.
  if (line.empty() || line.front() != '\x01') return {};
  line.remove_prefix(1);
  size_t end = line.find_first_of(": ");
  std::string_view name = line.substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  return name;
}

// Calls f with every line of a block (without its LF) until it returns false.
template <class F>
void ForEachLine(std::string_view block, F f) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find('\n', pos);
    if (eol == std::string_view::npos) eol = block.size();
    if (!f(block.substr(pos, eol - pos))) return;
    // Steps over the LF; a block ending in LF therefore gives no extra empty line.
    pos = eol + 1;
  }
}

}  // namespace

KludgeBlock LeadingKludges(std::string_view text, size_t max_lines, size_t max_bytes) {
  KludgeBlock out;
  size_t lines = 0;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // An AREA line counts as such on the very first line alone; further down it ends the block
    // like other text.
    if (first && HasPrefixFold(line, "AREA:")) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty() || line.front() != '\x01') break;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The 1 is the LF added below. Testing before appending keeps out.lines within max_bytes.
    if (lines >= max_lines || out.lines.size() + line.size() + 1 > max_bytes) {
      out.dropped++;
      // Goes on instead of stopping, so that later lines are counted too, and a shorter one may
      // still fit.
      continue;
    }
    out.lines.append(line);
    out.lines.push_back('\n');
    lines++;
  }
  return out;
}

std::string KludgeValue(std::string_view block, std::string_view name) {
  std::string value;
  ForEachLine(block, [&](std::string_view line) {
    std::string_view rest;
    if (!EqualFold(NameOf(line, &rest), name)) return true;
    value = std::string(Trim(rest));
    // Returning false ends the walk, so the first of several lines with the same name wins.
    return false;
  });
  return value;
}

std::string ForwardedKludges(std::string_view block) {
  std::string out;
  ForEachLine(block, [&](std::string_view line) {
    std::string_view rest;
    std::string_view name = NameOf(line, &rest);
    if (!EqualFold(name, "INTL") && !EqualFold(name, "FMPT") && !EqualFold(name, "TOPT")) {
      // The line is copied as it stands, including the case of its name and trailing spaces.
      out.append(line);
      out.push_back('\n');
    }
    return true;
  });
  return out;
}

}  // namespace quorvalis::mail
