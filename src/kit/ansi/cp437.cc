#include "kit/ansi/cp437.h"

#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"

namespace quorvalis::ansi {
namespace {

constexpr std::array<char32_t, 256> BuildTable() {
  constexpr char32_t kControls[32] = {
      0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
      0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
      0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
      0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
  constexpr char32_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
      0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
      0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
      0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
      0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
      0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
      0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
      0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
      0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
      0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
      0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
      0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
      0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
      0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::array<char32_t, 256> t{};
  for (int b = 0; b < 32; ++b) t[b] = kControls[b];
  for (int b = 0x20; b < 0x7F; ++b) t[b] = static_cast<char32_t>(b);
  t[0x7F] = 0x2302;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kHigh[b - 0x80];
  return t;
}

constexpr std::array<char32_t, 256> kCP437ToRune = BuildTable();

const std::unordered_map<char32_t, unsigned char>& ReverseTable() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<char32_t, unsigned char>();
    for (int b = 0; b < 256; ++b) m->emplace(kCP437ToRune[b], static_cast<unsigned char>(b));
    return m;
  }();
  return *table;
}

}  // namespace

const std::array<char32_t, 256>& CP437ToRune() { return kCP437ToRune; }

int RuneToCP437(char32_t rune) {
  const auto& table = ReverseTable();
  auto it = table.find(rune);
  return it == table.end() ? -1 : it->second;
}

std::string_view Transliteration(char32_t rune) {
  switch (rune) {
    case 0x2018:
    case 0x2019:
    case 0x201B:
    case 0x2032:
      return "'";
    case 0x201A:
      return ",";
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
      return "\"";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2212:
      return "-";
    case 0x2014:
    case 0x2015:
      return "--";
    case 0x2026:
      return "...";
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x202F:
      return " ";
    case 0x20AC:
      return "EUR";
    default:
      return {};
  }
}

std::string DecodeCP437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out.push_back(c);
    } else {
      AppendUTF8(out, kCP437ToRune[b]);
    }
  }
  return out;
}

EncodeReport EncodeCP437Report(std::string_view text) {
  EncodeReport report;
  report.bytes.reserve(text.size());
  std::unordered_set<char32_t> seen;
  size_t i = 0;
  while (i < text.size()) {
    // Go's reading: one U+FFFD for each byte that is not part of a character.
    const DecodedRune decoded = DecodeUTF8(text.substr(i));
    const char32_t r = decoded.rune;
    i += decoded.valid() ? decoded.length : 1;
    if (r < 32 || r == 127) {
      report.bytes.push_back(static_cast<char>(r));
      continue;
    }
    if (const int b = RuneToCP437(r); b >= 0) {
      report.bytes.push_back(static_cast<char>(b));
      continue;
    }
    if (const std::string_view t = Transliteration(r); !t.empty()) {
      report.bytes.append(t);
      continue;
    }
    report.bytes.push_back('?');
    if (seen.insert(r).second) report.unmapped.push_back(r);
  }
  return report;
}

std::string EncodeCP437(std::string_view text) { return EncodeCP437Report(text).bytes; }

}  // namespace quorvalis::ansi
