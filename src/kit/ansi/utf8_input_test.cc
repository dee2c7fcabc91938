/*
 * Tests the decoder through DecodeAll, which plays a list of reads into one decoder, and tests
 * FindCursorReport on its own. Whole inputs must leave nothing waiting, while split ones must wait
 * and then give the same bytes as if they had come together. The expected counts of question marks
 * fix how far the decoder moves past each kind of broken sequence.
 */
#include "kit/ansi/utf8_input.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvalis::ansi {
namespace {

// All reads share one decoder and one output, so a character may span them. The count of waiting
// bytes is taken after the last read.
std::string DecodeAll(const std::vector<std::string>& reads, size_t* pending = nullptr) {
  UTF8InputDecoder d;
  std::string out;
  for (const auto& r : reads) d.Feed(r, out);
  if (pending) *pending = d.Pending();
  return out;
}

TEST(UTF8Input, CharactersBecomeCP437) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it, such as
  // the letter a.
  std::vector<Case> cases = {
      {"ascii and controls", "abc\r\x1b[A\x7f", "abc\r\x1b[A\x7f"},
      {"e acute", "\xc3\xa9", "\x82"},
      {"box drawing and block", "\xe2\x94\x80\xe2\x96\x88", "\xc4\xdb"},
      {"no CP437 form", "\xe2\x82\xac\xf0\x9f\x98\x80", "EUR?"},  // euro has a stand-in
      {"lone continuation", "\x80" "a", "?a"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"overlong three bytes", "\xe0\x80\xaf", "???"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"broken then ascii", "\xe2\x94" "x", "?x"},
      {"invalid lead", "\xff\xfe", "??"},
      {"replacement character typed", "\xef\xbf\xbd", "?"},
  };
  for (const auto& c : cases) {
    // Nine can never be a real count, so the check for 0 passes only if DecodeAll wrote to it.
    size_t pending = 9;
    EXPECT_EQ(DecodeAll({c.in}, &pending), c.out) << c.name;
    EXPECT_EQ(pending, 0u) << c.name;
  }
}

TEST(UTF8Input, CharactersSplitAcrossReadsWait) {
  size_t pending = 0;
  // E2 94 is two thirds of a character: the letter before it comes out at once, the two bytes
  // wait.
  EXPECT_EQ(DecodeAll({"a\xe2", "\x94"}, &pending), "a");
  EXPECT_EQ(pending, 2u);
  EXPECT_EQ(DecodeAll({"a\xe2", "\x94", "\x80" "b"}), "a\xc4" "b");
  // Four reads of one byte make one character with no CP437 form, hence one question mark rather
  // than four.
  EXPECT_EQ(DecodeAll({"\xf0", "\x9f", "\x98", "\x80"}), "?");
  // A cut sequence that turns out broken costs one "?".
  EXPECT_EQ(DecodeAll({"\xe2", "x"}), "?x");

  UTF8InputDecoder d;
  std::string out;
  d.Feed("\xc3", out);
  // The waiting byte comes back raw, not as a question mark, and is gone from the decoder
  // afterwards.
  EXPECT_EQ(d.TakePending(), "\xc3");
  EXPECT_EQ(d.Pending(), 0u);
}

TEST(UTF8Input, CursorReports) {
  auto r = FindCursorReport("typed\x1b[12;3Rmore");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Begin, 5u);
  // The ESC follows the five letters of typed, and the report is 7 bytes long, so it ends at 12.
  EXPECT_EQ(r->End, 12u);
  EXPECT_EQ(r->Row, 12);
  EXPECT_EQ(r->Column, 3);
  // The next three inputs fail for different reasons: a report cut before its R, a missing row,
  // and a final letter other than R.
  EXPECT_FALSE(FindCursorReport("\x1b[A\x1b[12;3").has_value());
  EXPECT_FALSE(FindCursorReport("\x1b[;3R").has_value());
  EXPECT_FALSE(FindCursorReport("\x1b[1;2H").has_value());
  auto second = FindCursorReport("\x1b[1;x\x1b[2;4R");
  ASSERT_TRUE(second.has_value());
  // Column 4 shows that the search went on after the first candidate broke at the x.
  EXPECT_EQ(second->Column, 4);
}

}  // namespace
}  // namespace quorvalis::ansi
