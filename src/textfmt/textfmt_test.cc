/*
 * Checks name initials, reply quoting and line wrapping by comparing exact output with expected
 * text. A failing table case prints its label and the rest still run, while two further tests
 * build long ASCII input in a loop and check only width and prefix. The quoting cases also rest on
 * the initials rules, which supply the prefix before ">".
 */
#include "textfmt/textfmt.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quorvalis::textfmt {
namespace {

// A single word gives its first two characters, capitalised as in "Al"; several words give the
// first letters of the first and last, so "John Q. Public" becomes JP. An accented letter counts
// as one character.
TEST(Initials, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "XX"},          {" -- ", "XX"},       {"alice", "Al"},          {"ALICE", "Al"},
      {"x", "X"},          {"John Smith", "JS"}, {"John Q. Public", "JP"}, {"J.R.R. Tolkien", "JT"},
      {"bob_jones", "BJ"}, {"Émile Zola", "ÉZ"}, {"élodie", "Él"},         {"42", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(Initials(c.name), c.want) << c.name;
}

// A tear line ends the quotable text: with "--- " before it, "more" is dropped too. Four dashes do
// not count as one, and a lone CR also separates lines.
TEST(QuoteLines, Table) {
  struct Case {
    std::string name, body, from, to;
    std::vector<std::string> want;
  } cases[] = {
      {"kludges, tear, origin and routing dropped",
       "\x01MSGID: 1:2/3 abc\r\n\x01PID: x\n\nFirst line\nSecond line\n--- Tosser\n * Origin: Home "
       "(1:2/3)\nSEEN-BY: 1/2\nPATH: 1/2",
       "John Smith",
       "Alice",
       {" -=> John Smith wrote to Alice <=-", "", " JS> First line", " JS> Second line"}},
      {"already quoted lines kept",
       " AB> old quote\n>> deeper\nnew text",
       "Alice",
       "Bob",
       {" -=> Alice wrote to Bob <=-", "", " AB> old quote", ">> deeper", " Al> new text"}},
      {"nothing quotable",
       "\x01PID: x\n\n   \n--- \nmore",
       "Alice",
       "Bob",
       {" -=> Alice wrote to Bob <=-"}},
      {"blank recipient is All; inner blank lines kept, edges dropped",
       "\n\nA\n  \nB\n\n",
       "Al",
       "   ",
       {" -=> Al wrote to All <=-", "", " Al> A", "", " Al> B"}},
      {"four dashes are text and origin needs exact case",
       "----\n * origin: x\nlast\r---",
       "Zed",
       "Bo",
       {" -=> Zed wrote to Bo <=-", "", " Ze> ----", " Ze>  * origin: x", " Ze> last"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLines(c.body, c.from, c.to), c.want) << c.name;
}

TEST(QuoteLines, LongLinesWrapWithPrefix) {
  std::string words;
  for (int i = 0; i < 30; i++) words += "word" + std::to_string(i) + " ";
  auto lines = QuoteLines(words, "Bob Brown", "All");
  // With fewer than two quoted lines after the header and blank line, the loop below would prove
  // nothing about wrapping.
  ASSERT_GT(lines.size(), 3u);
  for (size_t i = 2; i < lines.size(); i++) {
    EXPECT_LE(lines[i].size(), 79u) << lines[i];
    EXPECT_TRUE(lines[i].starts_with(" BB> ")) << lines[i];
  }
}

TEST(WrapLongLines, Table) {
  std::string long_word(200, 'x');
  // Behind the five-character prefix one such word ends at column 65; a second would reach 126, so
  // it wraps, and " end" then fits at 69.
  std::string sixty(60, 'a');
  struct Case {
    std::string name, text;
    // Counted in characters, not bytes: four groups of five é with three spaces are exactly 23,
    // though they take 43 bytes.
    int width;
    std::string want;
  } cases[] = {
      {"short lines kept, CR LF normalised", "one\r\ntwo", 79, "one\ntwo"},
      {"one word after the prefix stays whole", " AB> " + long_word, 79, " AB> " + long_word},
      {"no room after prefix", " AB> aaa bbb ccc ddd eee fff", 20, " AB> aaa bbb ccc ddd eee fff"},
      {"wrap keeps the prefix", " AB> " + sixty + " " + sixty + " end", 79,
       " AB> " + sixty + "\n AB> " + sixty + " end"},
      {"a too long word ends the wrapping", "aa bb " + long_word + " cc", 30,
       "aa bb\n" + long_word + " cc"},
      {"cut at the space just after n characters", std::string(25, 'q') + " rest of it", 25,
       std::string(25, 'q') + "\nrest of it"},
      {"multi-byte characters count once", "ééééé ééééé ééééé ééééé ééééé", 23,
       "ééééé ééééé ééééé ééééé\nééééé"},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapLongLines(c.text, c.width), c.want) << c.name;
}

TEST(WrapLongLines, WrappedLinesFitWidth) {
  std::string text = ">> ";
  for (int i = 0; i < 50; i++) text += "lorem ipsum ";
  for (const auto& l : Split(WrapLongLines(text, LineWidth), "\n")) {
    EXPECT_LE(l.size(), 79u);
    EXPECT_TRUE(l.starts_with(">> ")) << l;
  }
}

}  // namespace
}  // namespace quorvalis::textfmt
