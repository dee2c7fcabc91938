/*
 * Pins down the template language, the stripping of leading screen clears, the colour and line-end
 * helpers, and screen loading. Most checks are tables of input and expected output run through one
 * loop. The loading tests work on real files in a temporary directory, so they also cover the
 * error text that ReadFile contributes.
 */
#include "kit/ansi/screen.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis::ansi {
namespace {

// The cases cover both alignments, cutting, width 0, names in mixed case, and near-placeholders
// that must come out as written, such as an empty width, a plus sign or a missing brace.
TEST(Render, Placeholders) {
  const Vars vars = {{"NAME", "Bob"}, {"SUBJECT", "Hello world"}, {"EMPTY", ""}, {"X_1", "v"}};
  struct Case {
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"{name:-6}|", "Bob   |"},
      {"{name:6}|", "   Bob|"},
      {"{name:2}|", "Bo|"},
      {"{name:-2}|", "Bo|"},
      {"{name:0}|", "|"},
      {"{NAME}", "Bob"},
      {"{Name} and {x_1}", "Bob and v"},
      {"{unknown} {UNKNOWN:5}", "{unknown} {UNKNOWN:5}"},
      {"{FILL:-}", "{FILL:-}"},
      {"{EMPTY:3}|", "   |"},
      {"{SUBJECT:-5}", "Hello"},
      {"{NAME:}", "{NAME:}"},
      {"{NAME:x}", "{NAME:x}"},
      {"{NAME:+3}", "{NAME:+3}"},
      {"{ NAME}", "{ NAME}"},
      {"{{NAME}}", "{Bob}"},
      {"{NAME", "{NAME"},
      {"{", "{"},
      {"", ""},
      // Width beyond any int: inserted unchanged rather than failing.
      {"{NAME:99999999999999999999}", "Bob"},
      {"{NAME:-99999999}", "Bob"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, vars), c.want) << c.tmpl;
}

TEST(Render, ValuesAreNotRenderedAgain) {
  const Vars vars = {{"A", "{B}"}, {"B", "no"}};
  // The value of A looks like a placeholder for B. It must survive as text, since only the
  // template is scanned.
  EXPECT_EQ(Render("{A}{B}", vars), "{B}no");
}

// Only the unbroken run at the start goes. A clear after other text stays, as do other sequences
// and a position with three parameters.
TEST(StripLeadingScreenClear, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\x1b[2Jhi", "hi"},
      {"\x1b[2J\x1b[1;1H\x1b[Hhi", "hi"},
      {"\x1b[10;5Hhi\x1b[2J", "hi\x1b[2J"},
      {"\x1b[;H\x1b[3H\x1b[;7Hx", "x"},
      {"x\x1b[2J", "x\x1b[2J"},
      {"\x1b[0mhi", "\x1b[0mhi"},
      {"\x1b[1J", "\x1b[1J"},
      {"\x1b[1;2;3Hx", "\x1b[1;2;3Hx"},
      {"\x1b[2J", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripLeadingScreenClear(c.in), c.want);
}

TEST(FG, Sequences) {
  EXPECT_EQ(FG(1, true), "\x1b[1;31m");
  EXPECT_EQ(FG(6, false), "\x1b[36m");
  EXPECT_EQ(FG(7, true), "\x1b[1;37m");
}

TEST(ToCRLF, Cases) {
  EXPECT_EQ(ToCRLF("a\r\nb\nc\r"), "a\r\nb\r\nc\r");
  EXPECT_EQ(ToCRLF("\n\n"), "\r\n\r\n");
  // The first CR is bare and stays; the second belongs to the LF and must not be doubled.
  EXPECT_EQ(ToCRLF("\r\r\n"), "\r\r\n");
  EXPECT_EQ(ToCRLF(""), "");
}

TEST(LoadScreen, ReturnsBytesUnchanged) {
  testing::TempDir dir;
  // The explicit length keeps the NUL byte in the string; building it from the literal alone would
  // stop there.
  const std::string bytes("\x1b[2J\xC9\xCD\xBB\r\n\x00\xFF", 10);
  ASSERT_TRUE(WriteFile(dir.Join("welcome.ans"), bytes).ok());
  Result<std::string> got = LoadScreen(dir.Join("welcome.ans"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, bytes);
}

TEST(LoadScreen, MissingFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("nope.ans");
  Result<std::string> got = LoadScreen(path);
  ASSERT_FALSE(got.ok());
  // The cause must still be found through the message LoadScreen wraps around it.
  EXPECT_TRUE(Is(got.error(), ErrNotExist));
  // The path appears twice: once from LoadScreen, once from the open error inside it.
  EXPECT_EQ(got.error().Text(),
            "ansi: read screen " + path + ": open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace quorvalis::ansi
