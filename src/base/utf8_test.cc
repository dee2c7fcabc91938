/*
 * Table-driven tests that pin the edges of valid UTF-8 in decoding, whole-text checking and
 * encoding. The decoding table also fixes how far a reader moves on after bad bytes and when it
 * should wait for more. Rows run in one loop per test with EXPECT checks, so one failing row does
 * not hide the others.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quorvalis {
namespace {

using Status = DecodedRune::Status;

// For bad input the expected length stops before the first byte that cannot continue the sequence:
// "\xE2\x82z" gives 2, leaving the z to be read afresh. "\xE0\x80" is kInvalid although the text
// ends there, because 80 can never follow E0 and waiting for more would not help.
TEST(UTF8, DecodesTheFirstCharacterOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    // A view built from a plain literal ends at its first NUL, so the row holding one gives its
    // length.
    std::string_view text;
    char32_t rune;
    size_t length;
    Status status;
  } cases[] = {
      {"ascii", "A!", U'A', 1, Status::kValid},
      {"nul", std::string_view("\0x", 2), 0, 1, Status::kValid},
      {"two bytes", "\xC3\xA9z", U'\u00E9', 2, Status::kValid},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, Status::kValid},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, Status::kValid},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Status::kValid},
      {"replacement char itself", "\xEF\xBF\xBD", 0xFFFD, 3, Status::kValid},
      {"lone continuation", "\x80z", 0xFFFD, 1, Status::kInvalid},
      {"overlong two bytes", "\xC0\x80", 0xFFFD, 1, Status::kInvalid},
      {"overlong C1", "\xC1\xBF", 0xFFFD, 1, Status::kInvalid},
      {"overlong three bytes", "\xE0\x80\x80", 0xFFFD, 1, Status::kInvalid},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0xFFFD, 1, Status::kInvalid},
      {"high surrogate", "\xED\xA0\x80", 0xFFFD, 1, Status::kInvalid},
      {"low surrogate", "\xED\xBF\xBF", 0xFFFD, 1, Status::kInvalid},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, Status::kInvalid},
      {"F5 lead", "\xF5\x80\x80\x80", 0xFFFD, 1, Status::kInvalid},
      {"FF", "\xFF", 0xFFFD, 1, Status::kInvalid},
      {"cut by a bad byte", "\xE2\x82z", 0xFFFD, 2, Status::kInvalid},
      {"cut by a new lead", "\xF0\x9F\x98\xC3\xA9", 0xFFFD, 3, Status::kInvalid},
      {"truncated two", "\xC3", 0xFFFD, 1, Status::kTruncated},
      {"truncated three", "\xE2\x82", 0xFFFD, 2, Status::kTruncated},
      {"truncated four", "\xF0\x9F\x98", 0xFFFD, 3, Status::kTruncated},
      {"truncated but already overlong", "\xE0\x80", 0xFFFD, 1, Status::kInvalid},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeUTF8(c.text);
    EXPECT_EQ(r.rune, c.rune) << c.name;
    EXPECT_EQ(r.length, c.length) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

// A character cut at the end counts as invalid here, and "ok\xFF" proves that the scan goes past a
// good start.
TEST(UTF8, WholeTextValidity) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "ok\xFF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << bad;
  }
}

// 0xD800 is the first surrogate and 0x110000 the first value past the range. 0xFFFFFFFF turns
// negative when cast to utf8proc's signed type and must be refused as well.
TEST(UTF8, EncodesAndRefusesWhatIsNoCharacter) {
  struct Case {
    char32_t rune;
    std::string_view want;
  } cases[] = {
      {U'A', "A"},
      {0, std::string_view("\0", 1)},
      {0x7FF, "\xDF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Starting with text already in out shows that AppendUTF8 adds to it and does not overwrite
    // it.
    std::string out = "x";
    AppendUTF8(out, c.rune);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<unsigned>(c.rune);
  }
}

}  // namespace
}  // namespace quorvalis
