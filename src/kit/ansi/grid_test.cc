/*
 * Plays short inputs through the interpreter and compares the resulting characters, colours and
 * re-encoded text, then tries sizes past the limits and the JSON form. The case tables carry a
 * name that is printed when a case fails. Rows reduces a grid to its characters; colours are read
 * from single cells instead.
 */
#include "kit/ansi/grid.h"

#include <gtest/gtest.h>

#include "kit/ansi/grid_json.h"

namespace quorvalis::ansi {
namespace {

// The characters of each row, trailing blanks dropped.
std::vector<std::string> Rows(const Grid& g) {
  std::vector<std::string> rows;
  for (int r = 0; r < g.Height; ++r) {
    std::string s;
    for (int c = 0; c < g.Width; ++c) s += static_cast<char>(g.At(r, c).Char);
    // For an all-blank row find_last_not_of returns npos, and npos + 1 is 0, so the whole string
    // is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    rows.push_back(s);
  }
  return rows;
}

using R = std::vector<std::string>;

TEST(ParseGrid, Drawing) {
  // In "up clamps at top" the x leaves the cursor at column 1 of row 2, so y lands at column 1 of
  // row 0. In "bad count is one" the counts 0, -4 and + each move one column left, from 3 to 0,
  // and x replaces the a.
  struct Case {
    const char* name;
    std::string raw;
    int width;
    R want;
  } cases[] = {
      {"plain", "ab", 5, {"ab"}},
      {"crlf and lf", "a\r\nb\nc", 5, {"a", "b", "c"}},
      {"lone cr", "abc\rX", 5, {"Xbc"}},
      {"controls are cells", "a\tb\bc\x07", 8, {"a\tb\bc\x07"}},
      {"esc without bracket is a cell", "\x1bx", 5, {"\x1bx"}},
      {"wrap", "abcdefg", 3, {"abc", "def", "g"}},
      {"exact width then crlf moves one row", "abc\r\nd", 3, {"abc", "d"}},
      {"exact width then lf", "abc\nd", 3, {"abc", "d"}},
      {"exact width then cr overwrites", "abc\rX", 3, {"Xbc"}},
      {"tilde is a parameter byte", "\x1b[2~ab", 5, {"b"}},
      {"private mode ignored", "\x1b[?25lx", 5, {"x"}},
      {"unfinished sequence stops", "ab\x1b[12;3", 5, {"ab"}},
      {"up clamps at top", "\n\nx\x1b[9Ay", 5, {" y", "", "x"}},
      {"down grows", "a\x1b[2Bb", 5, {"a", "", " b"}},
      {"right clamps", "\x1b[99Cx", 5, {"    x"}},
      {"left clamps", "abc\x1b[9Dx", 5, {"xbc"}},
      {"bad count is one", "abc\x1b[0D\x1b[-4D\x1b[+Dx", 9, {"xbc"}},
      {"position", "\x1b[2;3Hx", 5, {"", "  x"}},
      {"position f", "\x1b[2;3fx", 5, {"", "  x"}},
      {"position defaults", "abc\x1b[;2Hx\x1b[Hy", 5, {"yxc"}},
      {"position clamps column", "\x1b[1;200Hx", 5, {"    x"}},
      {"position row only", "\x1b[2Hx", 5, {"", "x"}},
      {"position splits at first semicolon", "\x1b[1;3;4Hx", 5, {"x"}},
      {"clear keeps height", "a\nb\nc\x1b[2Jx", 5, {"x", "", ""}},
      {"clear without parameter", "ab\x1b[Jx", 5, {"x"}},
      {"clear 1 ignored", "ab\x1b[1Jx", 5, {"abx"}},
      {"save restore", "ab\x1b[s\ncd\x1b[uX", 5, {"abX", "cd"}},
      {"unknown final ignored", "a\x1b[5Kb", 5, {"ab"}},
      {"width below one is 80", std::string(81, 'x'), 0, {std::string(80, 'x'), "x"}},
  };
  for (const Case& c : cases) {
    const Grid g = ParseGrid(c.raw, c.width);
    EXPECT_EQ(Rows(g), c.want) << c.name;
    // Cells must match Width times Height however the grid grew, since index() relies on it.
    EXPECT_EQ(g.Cells.size(), static_cast<size_t>(g.Width) * g.Height) << c.name;
  }
}

TEST(ParseGrid, PendingWrapAndMovement) {
  // Writing the last column keeps the cursor there; a movement cancels the wrap.
  EXPECT_EQ(Rows(ParseGrid("abc\x1b[1DX", 3)), (R{"aXc"}));
  EXPECT_EQ(Rows(ParseGrid("abc\x1b[sX", 3)), (R{"abc", "X"}));  // s keeps the wrap
  EXPECT_EQ(Rows(ParseGrid("abc\x1b[0mX", 3)), (R{"abc", "X"}));
  // Nothing was saved, so u goes to the initial saved position, row 0 and column 0.
  EXPECT_EQ(Rows(ParseGrid("abc\x1b[uX", 3)), (R{"Xbc"}));  // u cancels it
  // With one column, column 0 is also the last, so the a already leaves a wrap pending.
  EXPECT_EQ(Rows(ParseGrid("ab", 1)), (R{"a", "b"}));
}

TEST(ParseGrid, CursorPositionFarRight) {
  const Grid g = ParseGrid("\x1b[5;200Hx", 80);
  EXPECT_EQ(g.Height, 5);
  EXPECT_EQ(g.At(4, 79).Char, 'x');
  const Grid h = ParseGrid("\x1b[;5Hx", 80);
  EXPECT_EQ(h.At(0, 4).Char, 'x');
}

TEST(ParseGrid, Colours) {
  // The wanted numbers are those of the finished cell: 1;31;44 and then 7 gives 1 + 8 = 9 on 4,
  // swapped to 4 on 9. In 38;5;1 the 38 matches nothing, 5 sets blink and 1 sets bold, so the
  // default 7 becomes 15.
  struct Case {
    const char* name;
    std::string raw;
    int fg, bg;
  } cases[] = {
      {"default", "x", 7, 0},
      {"bold red", "\x1b[1;31mx", 9, 0},
      {"reverse moves bright fg to bg", "\x1b[1;31;44m\x1b[7mx", 4, 9},
      {"empty part skipped", "\x1b[1;;31mx", 9, 0},
      {"reset by empty", "\x1b[1;31m\x1b[mx", 7, 0},
      {"reset by zero", "\x1b[1;31;44;0mx", 7, 0},
      {"bold off 22", "\x1b[1;32;22mx", 2, 0},
      {"bold off 2", "\x1b[1;32;2mx", 2, 0},
      {"reverse off", "\x1b[7;27;33mx", 3, 0},
      {"default fg and bg", "\x1b[31;42;39;49mx", 7, 0},
      {"extended colour is separate numbers", "\x1b[38;5;1mx", 15, 0},
      {"underline and blink change nothing", "\x1b[4;5;36mx", 6, 0},
      {"unparsable part skipped", "\x1b[+;=2;33mx", 3, 0},
      {"bg", "\x1b[45mx", 7, 5},
  };
  for (const Case& c : cases) {
    const Grid g = ParseGrid(c.raw, 10);
    EXPECT_EQ(g.At(0, 0).Char, 'x') << c.name;
    EXPECT_EQ(int(g.At(0, 0).FG), c.fg) << c.name;
    EXPECT_EQ(int(g.At(0, 0).BG), c.bg) << c.name;
  }
}

TEST(EncodeRows, Cases) {
  // In "trailing blanks dropped" the space on red sits at column 4, so the three plain spaces
  // before it stay and only the blanks after it go.
  struct Case {
    const char* name;
    std::string raw;
    int start, end;
    std::string want;
  } cases[] = {
      {"one row", "ab", 0, 1, "\x1b[0;37;40mab\x1b[0m"},
      {"colour change", "a\x1b[1;36;41mb", 0, 1, "\x1b[0;37;40ma\x1b[1;36;41mb\x1b[0m"},
      {"colours carry across rows", "\x1b[32ma\nb", 0, 2, "\x1b[0;32;40ma\r\nb\x1b[0m"},
      {"reverse bright", "\x1b[1;31;44m\x1b[7mx", 0, 1, "\x1b[0;34;41mx\x1b[0m"},
      {"trailing blanks dropped", "a   \x1b[41m \x1b[0m  ", 0, 1,
       "\x1b[0;37;40ma   \x1b[0;37;41m \x1b[0m"},
      {"blank rows still end with crlf", "a\n\n\n", 0, 4, "\x1b[0;37;40ma\r\n\r\n\r\n\x1b[0m"},
      {"start after end", "a\nb\nc\nd\ne\nf", 5, 3, "\x1b[0m"},
      {"clamped range", "a\nb", -3, 99, "\x1b[0;37;40ma\r\nb\x1b[0m"},
      {"middle rows", "a\nb\nc", 1, 2, "\x1b[0;37;40mb\x1b[0m"},
      {"explicit default blank is blank", "\x1b[0m   ", 0, 1, "\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseGrid(c.raw, 10).EncodeRows(c.start, c.end), c.want) << c.name;
  }
}

TEST(EncodeRows, RoundTripsThroughParseGrid) {
  // The art keeps to backgrounds 0-7 and printable cells, as EncodeRows reduces a bright
  // background to its base and replaces control bytes. Trailing blanks it drops come back as
  // default cells.
  const std::string art = "\x1b[1;33m\xDB\xDB\x1b[0;34;47m box \x1b[0m\r\n  \x1b[5;35mz\r\n\r\nend";
  const Grid g = ParseGrid(art, 20);
  const Grid again = ParseGrid(g.EncodeRows(0, g.Height), 20);
  EXPECT_EQ(again.Height, g.Height);
  EXPECT_EQ(again.Cells, g.Cells);
}

TEST(ParseGrid, HostileInputIsBounded) {
  // Each sequence asks for rows far beyond the bound; the grid stops at it.
  const Grid far = ParseGrid("\x1b[999999999999;1Hx\x1b[99999999Bx\x1b[99999999999999999999Bx", 80);
  // The last count is too large for 64 bits; whatever it parses to, the cursor already stands on
  // the last row and stays there.
  EXPECT_EQ(far.Height, kMaxGridRows);
  EXPECT_EQ(far.At(kMaxGridRows - 1, 0).Char, 'x');
  std::string lines(3 * kMaxGridRows, '\n');
  lines += "end";
  const Grid many = ParseGrid(lines, 80);
  EXPECT_EQ(many.Height, kMaxGridRows);
  // Each LF past the bound returns to column 0 of the last row, so the e is found there.
  EXPECT_EQ(many.At(kMaxGridRows - 1, 0).Char, 'e');
  // Within the bound the behaviour is unchanged: row kMaxGridRows-1 is reachable.
  const Grid edge = ParseGrid("\x1b[" + std::to_string(kMaxGridRows) + "Hx", 80);
  EXPECT_EQ(edge.Height, kMaxGridRows);
  // The width is cut before a row is allocated; one row of 1 << 30 three-byte cells would take 3
  // GiB.
  const Grid wide = ParseGrid("x", 1 << 30);
  EXPECT_EQ(wide.Width, kMaxGridWidth);
}

TEST(Cell, JsonKeys) {
  const Cell c = ParseGrid("\x1b[1;33;44m\xDB", 10).At(0, 0);
  const nlohmann::json j = c;
  // Bold turns foreground 3 into 3 + 8 = 11, and 0xDB is 219. The library's default object type
  // sorts its keys, hence bg, char, fg.
  EXPECT_EQ(j.dump(), R"({"bg":4,"char":219,"fg":11})");
  EXPECT_EQ(j.get<Cell>(), c);
}

}  // namespace
}  // namespace quorvalis::ansi
