#include "kit/ansi/sanitize.h"

#include <gtest/gtest.h>

#include "kit/ansi/grid.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/screen.h"

namespace quorvalis::ansi {
namespace {

// Sequences a hostile subject or name carries to act on a victim's terminal.
const std::string kOSCTitle = "\x1b]0;owned\x07";
const std::string kDCS = "\x1bPq#0;2;0;0;0\x1b\\";
const std::string kReset = "\x1b" "c";
const std::string kCursorReport = "\x1b[6n";

TEST(SanitizeLine, ControlsBecomePlaceholders) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {kOSCTitle, "?]0;owned?"},
      {kDCS, "?Pq#0;2;0;0;0?\\"},
      {kReset, "?c"},
      {kCursorReport, "?[6n"},
      {"a\tb", "a b"},
      {"cr\rlf\nnul" + std::string(1, '\0') + "del\x7f", "cr?lf?nul?del?"},
      // CP437 letters and art stay, 0x9B (a C1 CSI elsewhere) included.
      {"\x82t\xe9 \xdb\xb0 \x9b", "\x82t\xe9 \xdb\xb0 \x9b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeLine(c.in), c.want) << c.in;
}

TEST(EscapeControls, LogLines) {
  EXPECT_EQ(EscapeControls("\x1b[2J"), "\\x1b[2J");
  EXPECT_EQ(EscapeControls("ansi\r\nfake [warn] line"), "ansi\\x0d\\x0afake [warn] line");
  EXPECT_EQ(EscapeControls("a\\x1b"), "a\\x5cx1b");  // no forged escapes
  EXPECT_EQ(EscapeControls("xterm-256color"), "xterm-256color");
}

TEST(CleanStoredText, NoNULAndNoControlsButLineBreaksInBodies) {
  const std::string nul(1, '\0');
  // A packed FTN message hidden behind a NUL, with its own kludge lines.
  const std::string forged = "hi\n" + nul + "\x02" + nul + "AREA:FSX_SYSOP\r\x01MSGID: 1:2/3 1\r";
  struct Case {
    std::string in;
    std::string body;
    std::string line;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {forged, "hi\n?AREA:FSX_SYSOP\r?MSGID: 1:2/3 1\r", "hi??AREA:FSX_SYSOP??MSGID: 1:2/3 1?"},
      {"pad" + nul + nul, "pad", "pad"},
      {"a\tb\r\nc", "a\tb\r\nc", "a b??c"},
      // Colour is dropped whole; sequences that are not colour or cursor
      // movement leave their text behind a placeholder.
      {"\x1b[1;31mred\x1b[0m", "red", "red"},
      {kOSCTitle + kCursorReport, "?]0;owned?", "?]0;owned?"},
      {"\x1b[?25l\x1b[", "?[?25l?[", "?[?25l?["},
      {"bell\x07 esc\x1b", "bell? esc?", "bell? esc?"},
      // CP437 text, art and the house character stay.
      {"\x82t\xe9 \xdb\xb0 \x9b\x7f", "\x82t\xe9 \xdb\xb0 \x9b\x7f", "\x82t\xe9 \xdb\xb0 \x9b\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanStoredText(c.in, TextShape::kBody), c.body) << c.in;
    EXPECT_EQ(CleanStoredText(c.in, TextShape::kLine), c.line) << c.in;
  }
}

TEST(Render, ValuesAreShownAsOneLineOfText) {
  const Vars vars = {{"SUBJECT", kOSCTitle + "hi" + kCursorReport}, {"FROM", "a\r\nb"}};
  EXPECT_EQ(Render("[{SUBJECT}]", vars), "[?]0;owned?hi?[6n]");
  EXPECT_EQ(Render("{FROM:-5}|", vars), "a??b |");
  // The template itself is the sysop's: its sequences pass.
  EXPECT_EQ(Render("\x1b[1;37m{FROM:1}\x1b[0m", vars), "\x1b[1;37ma\x1b[0m");
}

TEST(RenderLayout, FillTokensInValuesAreText) {
  struct Case {
    std::string name;
    std::string tmpl;
    std::string value;
    int width;
    std::string want;
  } cases[] = {
      {"fixed fill in a value", "S: {SUBJECT}", "{FILL:x:4096}", 20, "S: {FILL:x:4096}"},
      {"flexible fill in a value", "{SUBJECT}|", "{FILL:-}", 10, "{FILL:-}|"},
      {"template fill still stretches", "{SUBJECT}{FILL:-}", "{FILL:=}", 12, "{FILL:=}----"},
      {"value completing a template token", "{FILL:{SUBJECT}", "-}", 5, "{FILL:-}"},
      {"padded value", "{SUBJECT:-10}{FILL:.}", "{FILL:x}", 12, "{FILL:x}  .."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderLayout(c.tmpl, {{"SUBJECT", c.value}}, c.width), c.want) << c.name;
  }
  // The same, across lines: spans are tracked through CR LF.
  EXPECT_EQ(RenderLayout("{FILL:-}\r\n{A}{FILL:=}\r\n{B}", {{"A", "ab"}, {"B", "{FILL:*}"}}, 4),
            "----\r\nab==\r\n{FILL:*}");
}

TEST(Rendered, AppendKeepsValueRanges) {
  Rendered r;
  r.AppendLiteral("{FILL:-}");
  r.Append(RenderSpans("[{X}]", {{"X", "{FILL:+}"}}));
  EXPECT_EQ(Layout(r, 12), "--[{FILL:+}]");
}

TEST(Layout, ManyFixedFillsDoNotOverflow) {
  std::string line;
  for (int i = 0; i < 600; ++i) line += "{FILL:-:4096}";
  line += "{FILL:=}";
  // 600 * 4096 bytes; the flexible fill gets nothing.
  EXPECT_EQ(Layout(line, 80).size(), size_t{600} * 4096);
}

TEST(EncodeRows, ControlCellsAreNotSent) {
  const std::string body = "art \x1b" "c \x1b]2;t\x07 \x0e\x05\tx\x7f";
  const std::string out = ParseGrid(body, 40).EncodeRows(0, 1);
  EXPECT_EQ(out, "\x1b[0;37;40mart ?c ?]2;t? ?? x?\x1b[0m");
}

}  // namespace
}  // namespace quorvalis::ansi
