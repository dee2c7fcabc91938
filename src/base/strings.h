// Small text helpers with Go's semantics (TrimSpace, EqualFold on ASCII
// letters, Split keeping empty fields, Fields dropping them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalis {

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// A byte count for people, in decimal units: "7 B", "1.5 kB", "12 kB", "83 MB".
std::string ByteSizeText(std::uint64_t bytes);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// The bytes as lower-case hex, two digits each ("00ff").
std::string HexLower(std::span<const unsigned char> bytes);
// Control bytes (0x00-0x1F and 0x7F) written as "\xNN"; with
// EscapeBackslash::kYes the backslash too, so that an escape already in the
// text cannot pass for one of these.
enum class EscapeBackslash { kNo, kYes };
std::string EscapeControlBytes(std::string_view s, EscapeBackslash backslash);
// Each byte b of s for which escape(b) holds written as "\xNN" (lower-case
// hex), the others as they are.
template <class Pred>
std::string EscapeBytesIf(std::string_view s, Pred escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (escape(b)) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}
bool ContainsFold(std::string_view haystack, std::string_view needle);
// Whether s begins with prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);
std::optional<std::int64_t> ParseInt(std::string_view s);
// A decimal integer with at most one sign that fits in 64 bits ("+12", "-3"; not "1a" or "--1").
bool IsDecimal(std::string_view s);

// TIMESTAMP column text: UTC "YYYY-MM-DD HH:MM:SS".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// Reads the first 19 characters of a TIMESTAMP column as UTC.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace quorvalis
