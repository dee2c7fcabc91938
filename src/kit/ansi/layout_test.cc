/*
 * Pins down which spellings count as fill tokens and how the free width is divided, then checks
 * width counting, the detection of preformatted text and word wrapping. Except where line
 * splitting is tested, the layout cases hold a single line.
 */
#include "kit/ansi/layout.h"

#include <gtest/gtest.h>

namespace quorvalis::ansi {
namespace {

TEST(Layout, FillTokens) {
  // Malformed tokens must come back unchanged, since template text may contain braces. With three
  // flexible tokens and width 8, share is 2 and extra is 2, so the last one gets 4: aabbcccc.
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"{FILL:-}", 10, "----------"},
      {"ab{FILL:=}cd{FILL:=}", 9, "ab==cd==="},
      {"{FILL:*:3}x{FILL:.}", 8, "***x...."},
      {"{FILL:-}   ", 4, "----"},
      {"{FILL:-} end", 4, " end"},
      {"{FILL:-}\x1b[0m  ", 4, "----"},
      {"\x1b[1;31mTitle{FILL: }", 10, "\x1b[1;31mTitle     "},
      {"{FILL:}", 5, "{FILL:}"},
      {"{FILL:}}", 3, "}}}"},
      {"{FILL::}", 3, ":::"},
      {"{FILL:-:}", 5, "{FILL:-:}"},
      {"{FILL:-:x}", 5, "{FILL:-:x}"},
      {"{FILL:-:3", 5, "{FILL:-:3"},
      {"{FILL:-:0}x", 5, "x"},
      {"{FILL:-:20}|{FILL:=}", 10, "--------------------|"},
      {"no tokens   ", 3, "no tokens   "},
      {"{FILL:{FILL:-}", 10, "{FILL:----"},
      {"{FILL:a}{FILL:b}{FILL:c}", 8, "aabbcccc"},
      {"{FILL:-:99999}", 5, "{FILL:-:99999}"},  // beyond the field bound: text
      {"[{FILL:-:4}]", 0, "[----]"},
      {"x{FILL:-}", -5, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Layout(c.in, c.width), c.want) << c.in;
}

TEST(Layout, LinesSplitOnlyAtCRLF) {
  // Each line is measured by itself: the first has 4 - 1 = 3 columns free, the second all 4.
  EXPECT_EQ(Layout("a{FILL:-}\r\n{FILL:=}\r\nplain", 4), "a---\r\n====\r\nplain");
  // A lone LF is part of the line and counts as a visible byte.
  EXPECT_EQ(Layout("a\nb{FILL:-}", 5), "a\nb--");
  EXPECT_EQ(Layout("", 5), "");
  EXPECT_EQ(Layout("\r\n", 5), "\r\n");
}

TEST(VisibleWidth, Cases) {
  EXPECT_EQ(VisibleWidth("\x1b[1;31mab\x1b[0m"), 2);
  EXPECT_EQ(VisibleWidth("\x1b[?25l"), 6);  // not the pattern: counted
  EXPECT_EQ(VisibleWidth("\x1b[2J\x1b[H"), 0);
  // The first ESC is not followed by [, so it counts as one byte; the second starts a full
  // sequence.
  EXPECT_EQ(VisibleWidth("\x1b\x1b[m"), 1);
  EXPECT_EQ(VisibleWidth("\x1b["), 2);
  EXPECT_EQ(VisibleWidth(""), 0);
}

TEST(Preformatted, Detection) {
  const std::string two = "a   b\nc   d\nplain\n";
  const std::string three = two + "   e   f\n";
  // Three lines would be enough to trigger detection, but their only runs of spaces are
  // indentation, which is not counted.
  const std::string indented = "    indented\n    indented\n    indented\n";
  EXPECT_FALSE(HasAlignedSpacing(two));
  EXPECT_TRUE(HasAlignedSpacing(three));
  EXPECT_FALSE(HasAlignedSpacing(indented));
  EXPECT_FALSE(IsPreformatted(two));
  EXPECT_TRUE(IsPreformatted(three));
  EXPECT_TRUE(HasArtBytes("x\xDB"));
  EXPECT_TRUE(HasArtBytes("\xB0"));
  // 0xAF and 0xE0 sit just outside the range at either end.
  EXPECT_FALSE(HasArtBytes("\xAF\xE0 caf\x82"));
  EXPECT_TRUE(IsPreformatted("plain \xDB"));
  EXPECT_TRUE(HasEscapeCodes("a\x1b[b"));
  EXPECT_FALSE(HasEscapeCodes("a\x1b b["));
  EXPECT_TRUE(IsPreformatted("hello \x1b[31mred"));
  EXPECT_FALSE(IsPreformatted("Just a normal message.\nWith two lines.\n"));
}

TEST(WrapText, Cases) {
  using L = std::vector<std::string>;
  // In the first case the o left over from hello goes out alone, because world is itself too long
  // and must be cut from the start of a line.
  struct Case {
    std::string in;
    int width;
    L want;
  } cases[] = {
      {"hello   world\r\n\nabcdefghij", 4, {"hell", "o", "worl", "d", "", "abcd", "efgh", "ij"}},
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"  lead\tand  tabs ", 20, {"lead and tabs"}},
      {"", 10, {""}},
      {"\n", 10, {"", ""}},
      {"   \r\r", 10, {""}},
      {"ab", 0, {"a", "b"}},
      {"abcd ef", 2, {"ab", "cd", "ef"}},
      {"a bc", 4, {"a bc"}},
      {"a bcd", 4, {"a", "bcd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapText(c.in, c.width), c.want) << c.in;
}

}  // namespace
}  // namespace quorvalis::ansi
