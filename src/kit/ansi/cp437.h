// IBM code page 437 as old PC terminals show it: the byte-to-code-point table
// (with the graphic forms of the control positions), its reverse, and the
// conversions between CP437 bytes and UTF-8 text used by both programs.
//
// Thread-safety: the tables are built once before first use and only read
// afterwards; every function here may be called from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalis::ansi {

// Byte value to Unicode code point, 256 entries.
const std::array<char32_t, 256>& CP437ToRune();

// The CP437 byte for a code point the code page contains (first byte wins);
// -1 when the code page lacks it.
int RuneToCP437(char32_t rune);

// Replacement bytes for code points the code page lacks but that have a
// conventional ASCII stand-in (typographic quotes, dashes, the euro sign...);
// empty when there is none.
std::string_view Transliteration(char32_t rune);

// CP437 bytes to UTF-8 text. Control bytes (below 0x20) and 0x7F stay the
// control characters they are; every other byte becomes its code page glyph.
std::string DecodeCP437(std::string_view bytes);

struct EncodeReport {
  std::string bytes;
  // Each code point that had to become "?", once, in order of first appearance.
  std::vector<char32_t> unmapped;
};

// UTF-8 text to CP437 bytes. Invalid UTF-8 reads as U+FFFD (one per bad byte).
EncodeReport EncodeCP437Report(std::string_view text);
// The bytes of EncodeCP437Report.
std::string EncodeCP437(std::string_view text);

}  // namespace quorvalis::ansi
