#include "kit/ansi/cp437.h"

#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"

namespace quorvalis::ansi {
namespace {

constexpr std::array<char32_t, 256> BuildTable() {
  // The glyphs of bytes 0x00-0x1F and 0x80-0xFF (0x20-0x7E are ASCII, 0x7F is
  // a house).
  constexpr char32_t kControls[] = U"\0☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
  constexpr char32_t kHigh[] =
      U"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ"        // 0x80
      U"áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"        // 0xA0
      U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"        // 0xC0
      U"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";  // 0xE0, ending in a no-break space
  static_assert(std::size(kControls) == 32 + 1 && std::size(kHigh) == 128 + 1);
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
