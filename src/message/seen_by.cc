// SEEN-BY bookkeeping inside echomail bodies, and the display form of a body.
#include <openssl/evp.h>

#include "base/strings.h"
#include "mail/seen_by.h"
#include "message/message.h"

namespace quorvalis::message {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsNetNode(std::string_view token) {
  size_t slash = token.find('/');
  if (slash == std::string_view::npos) return false;
  return AllDigits(token.substr(0, slash)) && AllDigits(token.substr(slash + 1));
}

std::set<mail::NetNode> SeenBySystems(std::string_view body) {
  static constexpr std::string_view kSeenBy = "SEEN-BY:";
  std::set<mail::NetNode> out;
  std::vector<mail::NetNode> nodes;
  while (!body.empty()) {
    size_t eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
    // Leading blanks (and the CR of a CR LF line end, at the far side) are
    // no part of the line's name.
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    line.remove_prefix(b);
    if (!HasPrefixFold(line, kSeenBy)) continue;
    nodes.clear();
    mail::ParseNetNodes(line.substr(kSeenBy.size()), nodes, mail::kMaxControlEntries);
    out.insert(nodes.begin(), nodes.end());
  }
  return out;
}

std::set<std::string> SeenByNetNodes(std::string_view body) {
  std::set<std::string> out;
  for (const auto& n : SeenBySystems(body)) out.insert(n.String());
  return out;
}

std::string AddSeenByLine(std::string_view body, const std::vector<std::string>& net_nodes) {
  std::set<std::string> seen = SeenByNetNodes(body);
  // std::set orders as plain bytes, so 10/1 comes before 9/1.
  std::set<std::string> add;
  for (const auto& nn : net_nodes) {
    // A token that is not a pair would never be recognised as seen and be
    // appended again on every call.
    if (IsNetNode(nn) && !seen.count(nn)) add.insert(nn);
  }
  std::string out(body);
  if (add.empty()) return out;
  std::string line = "SEEN-BY: " + Join(std::vector<std::string>(add.begin(), add.end()), " ");
  if (out.empty()) return line;
  if (out.back() != '\n') out += '\n';
  out += line;
  out += '\n';
  return out;
}

std::string StripSeenByAndPathForDisplay(std::string_view body) {
  std::vector<std::string> lines = Split(body, "\n");
  size_t keep = 0;  // number of leading lines kept
  for (size_t i = lines.size(); i > 0; i--) {
    std::string line = TrimSpace(lines[i - 1]);
    if (line.empty()) continue;
    std::string_view rest(line);
    if (rest.front() == '\x01') rest.remove_prefix(1);
    if (HasPrefixFold(rest, "SEEN-BY:") || HasPrefixFold(rest, "PATH:")) continue;
    keep = i;
    break;
  }
  lines.resize(keep);
  return Join(lines, "\n");
}

std::string EchoDupeText(std::string_view body) {
  std::string text = mail::SplitControlLines(body).text;
  std::string out;
  out.reserve(text.size());
  for (std::string_view line : Split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '\x01') continue;
    out += line;
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string EchoDupeHash(std::string_view from_name, std::string_view to_name,
                         std::string_view subject, TimePoint written, std::string_view body) {
  std::string data;
  for (std::string_view part : {from_name, to_name, subject}) {
    data += part;
    data += '\0';
  }
  data += FormatTimestamp(written);
  data += '\0';
  data += EchoDupeText(body);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return HexLower(std::span<const unsigned char>(md, len));
}

}  // namespace quorvalis::message
