#include "kit/ansi/cp437.h"

#include <gtest/gtest.h>

#include <set>

#include "base/utf8.h"

namespace quorvalis::ansi {
namespace {

std::string Utf8(char32_t r) {
  std::string s;
  AppendUTF8(s, r);
  return s;
}

TEST(CP437Table, EveryByteDecodesAndEncodesBack) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string text = DecodeCP437(byte);
    const EncodeReport back = EncodeCP437Report(text);
    EXPECT_EQ(back.bytes, byte) << "byte " << b;
    EXPECT_TRUE(back.unmapped.empty()) << "byte " << b;
    // The glyph of every position, control positions included, maps back too.
    EXPECT_EQ(RuneToCP437(CP437ToRune()[b]), b) << "byte " << b;
    EXPECT_TRUE(seen.insert(CP437ToRune()[b]).second) << "duplicate code point at " << b;
  }
}

TEST(CP437Table, PublishedAssignments) {
  struct Case {
    int byte;
    char32_t rune;
  } cases[] = {
      {0x00, 0x0000}, {0x01, 0x263A}, {0x0A, 0x25D9}, {0x14, 0x00B6}, {0x1F, 0x25BC},
      {0x20, 0x0020}, {0x41, 0x0041}, {0x7E, 0x007E}, {0x7F, 0x2302}, {0x80, 0x00C7},
      {0x9E, 0x20A7}, {0x9F, 0x0192}, {0xA9, 0x2310}, {0xB0, 0x2591}, {0xB3, 0x2502},
      {0xC4, 0x2500}, {0xCD, 0x2550}, {0xDB, 0x2588}, {0xDF, 0x2580}, {0xE1, 0x00DF},
      {0xE6, 0x00B5}, {0xF9, 0x2219}, {0xFA, 0x00B7}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
  };
  for (const Case& c : cases) EXPECT_EQ(CP437ToRune()[c.byte], c.rune) << "byte " << c.byte;
}

TEST(DecodeCP437, ControlBytesStayControls) {
  EXPECT_EQ(DecodeCP437(std::string("\x01\x0a\x1b\x7f", 4)), std::string("\x01\x0a\x1b\x7f", 4));
  EXPECT_EQ(DecodeCP437("\xC9\xCD\xBB caf\x82"), "╔═╗ café");
  EXPECT_EQ(DecodeCP437(""), "");
}

TEST(EncodeCP437Report, Transliterations) {
  struct Case {
    char32_t rune;
    std::string want;
  } cases[] = {
      {0x2018, "'"},  {0x2019, "'"},  {0x201B, "'"},   {0x2032, "'"},  {0x201A, ","},
      {0x201C, "\""}, {0x201D, "\""}, {0x201E, "\""},  {0x201F, "\""}, {0x2033, "\""},
      {0x2010, "-"},  {0x2011, "-"},  {0x2012, "-"},   {0x2013, "-"},  {0x2212, "-"},
      {0x2014, "--"}, {0x2015, "--"}, {0x2026, "..."}, {0x2007, " "},  {0x2008, " "},
      {0x2009, " "},  {0x202F, " "},  {0x20AC, "EUR"},
  };
  for (const Case& c : cases) {
    const EncodeReport r = EncodeCP437Report(Utf8(c.rune));
    EXPECT_EQ(r.bytes, c.want) << std::hex << uint32_t(c.rune);
    EXPECT_TRUE(r.unmapped.empty());
  }
}

TEST(EncodeCP437Report, MixedTextMapsAndTransliterates) {
  const EncodeReport r = EncodeCP437Report("a€b…☺x");
  EXPECT_EQ(r.bytes, "aEURb...\x01x");
  EXPECT_TRUE(r.unmapped.empty());
}

TEST(EncodeCP437Report, UnmappedListedOnceInOrder) {
  const EncodeReport r = EncodeCP437Report("日x本日");
  EXPECT_EQ(r.bytes, "?x??");
  EXPECT_EQ(r.unmapped, (std::vector<char32_t>{0x65E5, 0x672C}));
  EXPECT_EQ(EncodeCP437("日x"), "?x");
}

TEST(EncodeCP437Report, InvalidUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xFF"
       "b",
       "a?b"},
      {"\xC3", "?"},                 // truncated two-byte form
      {"\xE2\x82", "??"},            // truncated three-byte form: one per byte
      {"\xC0\x80", "??"},            // overlong NUL
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "?"},     // a valid four-byte form, unmapped
  };
  for (const Case& c : cases) {
    const EncodeReport r = EncodeCP437Report(c.in);
    EXPECT_EQ(r.bytes, c.want) << c.in;
    ASSERT_EQ(r.unmapped.size(), 1u) << c.in;
  }
  EXPECT_EQ(EncodeCP437Report("\xFF").unmapped[0], char32_t{0xFFFD});
}

TEST(EncodeCP437Report, ControlCharactersPassThrough) {
  const std::string in("\x00\x09\x0d\x0a\x1b\x7f", 6);
  EXPECT_EQ(EncodeCP437(in), in);
}

}  // namespace
}  // namespace quorvalis::ansi
