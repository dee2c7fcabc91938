/*
 * Pins the exact text the formatter yields, since callers' messages depend on it to the character.
 * Two tables pair results with wanted strings, for durations and for verbs, flags and malformed
 * calls. The remaining tests cover argument conversion through a String() method and the cause
 * that Errorf keeps.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, GoSpelling) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {60s, "1m0s"},       {900s, "15m0s"},       {3600s, "1h0m0s"},
      {5s, "5s"},           {300ms, "300ms"},    {1500ms, "1.5s"},      {90min, "1h30m0s"},
      {1us, "1\u00b5s"},    {2ns, "2ns"},        {-5s, "-5s"},          {1234567ns, "1.234567ms"},
      {26h + 3s, "26h0m3s"},
  };
  // The wanted text doubles as the failure message, naming the row that failed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Calls run while the table is built, so rows hold finished strings. The last row checks padding
// by runes: "été" is five bytes but three runes, so "%-4s" adds one space.
TEST(Sprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("[%s] %s", "info", "hello"), "[info] hello"},
      {Sprintf("%d area group(s)", 3), "3 area group(s)"},
      {Sprintf("%-21s|", "name"), "name                 |"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%08x %X %#x", 0xbeefu, 255, 16), "0000beef FF 0x10"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {Sprintf("%q", "caf\u00e9"), "\"caf\u00e9\""},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("every %s (default interval %s)", 60s, 900s), "every 1m0s (default interval 15m0s)"},
      {Sprintf("%v", std::vector<std::string>{"21:1/100", "2:5020/1"}), "[21:1/100 2:5020/1]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%.1f%%", 12.345), "12.3%"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%c%c", 65, 0xe9), "A\u00e9"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%6.2f|", 3.14159), "  3.14|"},
      {Sprintf("%v", 2.5), "2.5"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%-4s|%4s|", "\u00e9t\u00e9", "\u00e9"), "\u00e9t\u00e9 |   \u00e9|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Converts to no string type and offers just String(), which steers MakeFormatArg to its
// string-method branch, directly and for each vector element.
struct Addressish {
  std::string String() const { return "1:2/3"; }
};

TEST(Sprintf, TypesWithStringMethod) {
  EXPECT_EQ(Sprintf("%s and %v", Addressish{}, std::vector<Addressish>{{}, {}}),
            "1:2/3 and [1:2/3 1:2/3]");
}

TEST(Errorf, KeepsFirstWrappedCause) {
  static constexpr ErrorKind kErr{"inner"};
  // The plain %v error comes first on purpose: it appears in the text but must not become the
  // cause, which has to be the second argument.
  Error e = Errorf("a %v b %w", Error::New("flat"), Error(kErr));
  EXPECT_EQ(e.Text(), "a flat b inner");
  EXPECT_TRUE(Is(e, kErr));
}

}  // namespace
}  // namespace quorvalis
