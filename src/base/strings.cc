/*
 * Byte-wise text helpers for trimming, case folding, splitting, joining, parsing numbers and
 * times, and writing sizes and bytes for display. They keep no state, and the strings they return
 * own their bytes. IsSpace, Lower and Upper know ASCII alone and ignore the C locale, so the bytes
 * of accented characters pass through unchanged. Some helpers rest on others: ReplaceAll is a
 * Split and a Join, the folding searches use ToLower or EqualFold, and timestamps go through
 * FormatTime and ParseTime in UTC.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdio>

#include "base/local_time.h"

namespace quorvalis {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without moving i, so it is handled apart:
  // "ab" gives "a" and "b", and an empty text gives no fields.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      // The tail is kept even when empty: "a,b," gives "a", "b" and "", and an empty text gives
      // one empty field.
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    // After trailing space j equals i at the end of the text, and no empty field may be added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string HexLower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Split would cut between all bytes here, and Join would then put to between them.
  if (from.empty()) return std::string(s);
  return Join(Split(s, from), to);
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is dropped. "+-5" and a lone "+" keep theirs
  // and fail below.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer check refuses trailing text such as "12x"; a number too large for 64 bits sets ec.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Digits only from here: ParseInt alone would take a second sign.
  return !s.empty() && s[0] >= '0' && s[0] <= '9' && ParseInt(s).has_value();
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  return FormatTime("%Y-%m-%d %H:%M:%S", t, Zone::UTC());
}

std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  // 19 is the length of "YYYY-MM-DD HH:MM:SS"; a fraction after it is ignored.
  if (text.size() < 19) return std::nullopt;
  std::string head(text.substr(0, 19));
  // Accept both "YYYY-MM-DD HH:MM:SS" and the ISO "T" separator.
  if (head[10] == 'T') head[10] = ' ';
  return ParseTime("%Y-%m-%d %H:%M:%S", head, Zone::UTC());
}

std::string ByteSizeText(std::uint64_t bytes) {
  if (bytes < 10) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  std::uint64_t scale = 1;
  // Stopping at e == 6 keeps scale at 10^18, which still fits in 64 bits.
  while (e < 6 && bytes / scale >= 1000) {
    scale *= 1000;
    e++;
  }
  // Tenths rounded half up, in integers so that no size loses precision.
  std::uint64_t tenths = bytes / scale * 10 + ((bytes % scale) * 10 + scale / 2) / scale;
  char buf[48];
  if (tenths < 100) {
    std::snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10), kUnits[e]);
  } else {
    // Rounds from the exact remainder, not from tenths, which would round twice: 12499 has 125
    // tenths but is "12 kB". 9960 reaches 100 tenths and so comes here as "10 kB".
    std::uint64_t whole = bytes / scale + ((bytes % scale) * 2 >= scale ? 1 : 0);
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(whole), kUnits[e]);
  }
  return buf;
}

std::string EscapeControlBytes(std::string_view s, EscapeBackslash backslash) {
  return EscapeBytesIf(s, [backslash](unsigned char b) {
    return b < 0x20 || b == 0x7F || (b == '\\' && backslash == EscapeBackslash::kYes);
  });
}

}  // namespace quorvalis
