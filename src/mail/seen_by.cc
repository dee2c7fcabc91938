/*
 * Takes the control lines off the end of an echomail text, merges in the systems it is sent to and
 * writes them back. ExportEchoText runs the whole path: SplitControlLines finds the trailing block
 * and passes each line through Classify to ParseNetNodes, then FormatSeenBy and FormatPath both
 * wrap their entries with FormatLines. SEEN-BY is handled as a sorted set, PATH as a sequence
 * whose order is kept.
 */
#include "mail/seen_by.h"

#include <algorithm>
#include <charconv>

namespace quorvalis::mail {

namespace {

constexpr size_t kMaxLine = 79;  // columns, the line end not counted
constexpr int kMaxNumber = 65535;

// Only s is folded, so prefix must be given in upper case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool Number(std::string_view s, int& out) {
  // Five digits at most keep the value within int (99999) before the range test. The digit loop
  // also refuses the minus sign from_chars would accept.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= kMaxNumber;
}

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

enum class Kind { kNone, kSeenBy, kPath };

// What a (trimmed) line is, and its value after the keyword.
Kind Classify(std::string_view line, std::string_view& value) {
  if (HasPrefixFold(line, "SEEN-BY:")) {
    value = line.substr(8);
    return Kind::kSeenBy;
  }
  std::string_view rest = line;
  // The ^A is optional before PATH only; a SEEN-BY line that starts with one is ordinary text.
  if (!rest.empty() && rest.front() == '\x01') rest.remove_prefix(1);
  if (HasPrefixFold(rest, "PATH:")) {
    value = rest.substr(5);
    return Kind::kPath;
  }
  return Kind::kNone;
}

// Writes entries in 2-D form after prefix, a new line when one fills.
std::string FormatLines(std::string_view prefix, const std::vector<NetNode>& nodes) {
  std::string out;
  std::string line;
  int net = -1;
  for (const auto& n : nodes) {
    std::string token = n.Net == net ? std::to_string(n.Node) : n.String();
    // The 1 is the space before the token: a 74-column line takes a 4-character token (79) but not
    // one of 5.
    if (!line.empty() && line.size() + 1 + token.size() > kMaxLine) {
      out += line;
      out += '\n';
      line.clear();
    }
    if (line.empty()) {
      line = prefix;
      token = n.String();  // a line never begins with a bare node
    }
    line += ' ';
    line += token;
    net = n.Net;
  }
  if (!line.empty()) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string NetNode::String() const { return std::to_string(Net) + "/" + std::to_string(Node); }

bool ParseNetNodes(std::string_view value, std::vector<NetNode>& out, size_t cap) {
  bool dropped = false;
  // Starts afresh with each call, so bare nodes at the head of a line are skipped until a token
  // there names a net.
  int net = -1;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos) break;
    size_t end = value.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view token = value.substr(start, end - start);
    pos = end;
    // Zones and points are never part of these lines: such a token is not one of ours.
    if (token.find_first_of(":.@") != std::string_view::npos) continue;
    NetNode n;
    if (size_t slash = token.find('/'); slash != std::string_view::npos) {
      // net changes only once both halves parse: in "5020/1 70000/1 7" the bad token is skipped
      // and 7 becomes 5020/7.
      if (!Number(token.substr(0, slash), n.Net) || !Number(token.substr(slash + 1), n.Node)) {
        continue;
      }
      net = n.Net;
    } else {
      if (net < 0 || !Number(token, n.Node)) continue;
      n.Net = net;
    }
    // Tested only for a valid entry, so junk after a full list doesn't count as dropped, nor does
    // a list of exactly cap entries.
    if (out.size() >= cap) {
      dropped = true;
      break;
    }
    out.push_back(n);
  }
  return dropped;
}

ControlLines SplitControlLines(std::string_view body, size_t cap) {
  ControlLines out;
  // The trailing block: from the end back over control and blank lines.
  size_t block = body.size();
  size_t end = body.size();
  // end stops at a line's LF and block at its first byte. For "Hi\nPATH: 1/1\n" block goes 13, 3,
  // then "Hi" ends the loop and the text is "Hi\n".
  while (end > 0) {
    size_t start = body.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = TrimLine(body.substr(start, end - start));
    std::string_view value;
    if (!line.empty() && Classify(line, value) == Kind::kNone) break;
    block = start;
    end = start == 0 ? 0 : start - 1;
  }
  out.text = std::string(body.substr(0, block));
  std::vector<NetNode> seen;
  size_t pos = block;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) eol = body.size();
    std::string_view line = TrimLine(body.substr(pos, eol - pos));
    pos = eol + 1;
    std::string_view value;
    switch (Classify(line, value)) {
      case Kind::kSeenBy:
        // The parse stands left of ||, or a line after the first truncation would not be read at
        // all.
        out.truncated = ParseNetNodes(value, seen, cap) || out.truncated;
        break;
      case Kind::kPath:
        out.truncated = ParseNetNodes(value, out.path, cap) || out.truncated;
        break;
      case Kind::kNone:
        break;
    }
  }
  // Repeats go only now, after the cap was applied, so they use up places under it. unique needs
  // the sort first.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  out.seen_by = std::move(seen);
  return out;
}

std::string FormatSeenBy(std::vector<NetNode> nodes) {
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return FormatLines("SEEN-BY:", nodes);
}

std::string FormatPath(const std::vector<NetNode>& path) { return FormatLines("\x01PATH:", path); }

ExportedText ExportEchoText(std::string_view body, const Address& ours,
                            const std::vector<Address>& sent_to) {
  ControlLines c = SplitControlLines(body);
  // The cap covers what arrived; our own entry and the links are added on top.
  std::vector<NetNode> seen = std::move(c.seen_by);
  seen.push_back(NetNodeOf(ours));
  for (const auto& a : sent_to) {
    // A point would otherwise be listed as its node, since NetNode has no point field.
    if (a.Point == 0) seen.push_back(NetNodeOf(a));
  }
  // Only the last entry is compared, so a message that returns by way of another system gets us a
  // second time.
  if (c.path.empty() || c.path.back() != NetNodeOf(ours)) c.path.push_back(NetNodeOf(ours));
  std::string text = std::move(c.text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  ExportedText out;
  out.body = std::move(text);
  out.body += '\n';
  out.body += FormatSeenBy(std::move(seen));
  out.body += FormatPath(c.path);
  out.truncated = c.truncated;
  return out;
}

}  // namespace quorvalis::mail
