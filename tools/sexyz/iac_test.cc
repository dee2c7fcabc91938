/*
 * Feeds literal byte strings to the escaper and the decoder and compares the output, with commands
 * whole or cut across chunks.
 */
#include "iac.h"

#include <gtest/gtest.h>

namespace sexyz {
namespace {

TEST(IACTest, EscapeDoublesEveryIAC) {
  // The literal breaks before b because \xff would otherwise absorb it as a hex digit. Four bytes
  // with two 0xFF become six.
  EXPECT_EQ(EscapeIAC(std::string("a\xff\xff"
                                  "b",
                                  4)),
            std::string("a\xff\xff\xff\xff"
                        "b",
                        6));
  EXPECT_EQ(EscapeIAC("plain"), "plain");
}

TEST(IACTest, DecoderRemovesCommandsEvenWhenSplit) {
  struct Case {
    std::string name;
    // Each element is one Decode call, so its end is a cut point, such as between 0xFF and 0xF0.
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"doubled",
       {std::string("a\xff\xff"
                    "b",
                    4)},
       std::string("a\xff"
                   "b",
                   3)},
      {"doubled split",
       {"a\xff", std::string("\xff"
                             "b",
                             2)},
       std::string("a\xff"
                   "b",
                   3)},
      {"option", {"x\xff\xfd\x18y"}, "xy"},
      {"option split", {"x\xff", "\xfb", "\x01y"}, "xy"},
      {"subnegotiation with IAC IAC inside",
       {std::string("1\xff\xfa\x1f\x00\x50\xff\xff\x00\x18\xff", 11),
        "\xf0"
        "2"},
       "12"},
      {"two-byte command", {"p\xff\xf1q"}, "pq"},
  };
  for (const Case& c : cases) {
    // A fresh decoder per case stops state leaking between cases.
    IACDecoder d;
    std::string out;
    for (const std::string& chunk : c.chunks) d.Decode(chunk, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sexyz
