/*
 * Pins down how the kludge block is cut from a text, capped, queried and passed on. The last test
 * also runs TZUTCOffsetOf from the mail header over the same block, so that the zone line
 * forwarded and the offset applied agree.
 */
#include "mail/kludges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mail/mail.h"

namespace quorvalis::mail {
namespace {

TEST(Kludges, LeadingBlockOfATextInOrder) {
  struct Case {
    std::string text;
    std::string want;
  };
  // SOH is written as "\001" because an octal escape takes at most three digits; "\x01A" would
  // read the A as part of the number. No case here comes near the caps, hence zero dropped lines.
  for (const auto& c : std::vector<Case>{
           {"AREA:TEST\n\001MSGID: 2:5020/1 1\n\001PID: X\nText\n\001Later: no\n",
            "\001MSGID: 2:5020/1 1\n\001PID: X\n"},
           {"\001INTL 2:5020/1 2:5020/2\r\n\001MSGID: 2:5020/2 5\nHi",
            "\001INTL 2:5020/1 2:5020/2\n\001MSGID: 2:5020/2 5\n"},
           {"area:x\n\001A", "\001A\n"},
           {"AREA:TEST\nText\n\001MSGID: late\n", ""},
           {"Text\n", ""},
           {"", ""},
           {"\001A\n\nB\n\001C\n", "\001A\n"},  // a blank line ends the block
       }) {
    KludgeBlock b = LeadingKludges(c.text);
    EXPECT_EQ(b.lines, c.want) << c.text;
    EXPECT_EQ(b.dropped, 0u) << c.text;
  }
}

TEST(Kludges, HostileBlocksAreCutToWholeLinesWithinTheCaps) {
  std::string many;
  for (int i = 0; i < 10; i++) many += "\001K" + std::to_string(i) + "\n";
  KludgeBlock by_lines = LeadingKludges(many + "Text\n", 4, 1000);
  // The cap of four lines decides here, as ten short lines stay far below 1000 bytes. The six
  // beyond it are counted.
  EXPECT_EQ(by_lines.lines, "\001K0\n\001K1\n\001K2\n\001K3\n");
  EXPECT_EQ(by_lines.dropped, 6u);

  // A line that would not fit is left out whole; shorter ones after it fit.
  KludgeBlock by_bytes =
      LeadingKludges("\001MSGID: a\n\001" + std::string(100, 'x') + "\n\001PID: b\n", 10, 30);
  // The first line takes 10 bytes with its LF and the last one 8, so 18 of 30 are used; the middle
  // one would need 102.
  EXPECT_EQ(by_bytes.lines, "\001MSGID: a\n\001PID: b\n");
  EXPECT_EQ(by_bytes.dropped, 1u);

  // Without any LF the whole text is one line, too long to keep, and it counts as one dropped
  // line.
  KludgeBlock whole = LeadingKludges(std::string(100000, '\001'), kMaxKludgeLines, kMaxKludgeBytes);
  EXPECT_TRUE(whole.lines.empty());
  EXPECT_EQ(whole.dropped, 1u);
}

TEST(Kludges, ValuesAndWhatGoesOnToTheNextSystem) {
  const std::string block =
      "\001MSGID: 2:5020/1 0000abcd\n\001reply:2:5020/7 1\n\001INTL 2:5020/3 2:5020/1\n"
      "\001TZUTC: -0130 \n\001FMPT 3\n\001TOPT 4\n\001CHRS: CP437 2\n";
  EXPECT_EQ(KludgeValue(block, "MSGID"), "2:5020/1 0000abcd");
  EXPECT_EQ(KludgeValue(block, "REPLY"), "2:5020/7 1");
  EXPECT_EQ(KludgeValue(block, "tzutc"), "-0130");
  EXPECT_EQ(KludgeValue(block, "INTL"), "2:5020/3 2:5020/1");
  EXPECT_EQ(KludgeValue(block, "PID"), "");
  // Names are compared whole, so "MSG" does not find the MSGID line.
  EXPECT_EQ(KludgeValue(block, "MSG"), "");
  // The space after -0130 survives here, although KludgeValue trims it from the value.
  EXPECT_EQ(ForwardedKludges(block),
            "\001MSGID: 2:5020/1 0000abcd\n\001reply:2:5020/7 1\n\001TZUTC: -0130 \n"
            "\001CHRS: CP437 2\n");
  EXPECT_EQ(ForwardedKludges(""), "");

  // The zone a forwarded date is written in is the one the reader applied.
  EXPECT_EQ(TZUTCOffsetOf(block), std::chrono::seconds(-5400));
  EXPECT_EQ(TZUTCOffsetOf("AREA:X\n\001TZUTC: 0200\n"), std::chrono::hours(2));
  // TZUTCOffsetOf insists on the colon, while KludgeValue also takes a space after the name.
  EXPECT_EQ(TZUTCOffsetOf("\001TZUTC 0200\n"), std::chrono::seconds(0));
  // A value that is not four digits with an optional sign counts as offset zero.
  EXPECT_EQ(TZUTCOffsetOf("\001TZUTC: 25:00\n"), std::chrono::seconds(0));
  EXPECT_EQ(TZUTCOffsetOf("Text\n\001TZUTC: 0200\n"), std::chrono::seconds(0));
}

}  // namespace
}  // namespace quorvalis::mail
