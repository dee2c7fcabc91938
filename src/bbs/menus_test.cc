#include "bbs/menus.h"

#include <gtest/gtest.h>

#include "testing/fake_conn.h"

namespace quorvalis::bbs {
namespace {

// A menu answered with single keys: one key is the answer once no longer
// key can follow; the line end a client sends behind it is not the next
// prompt's input.
TEST(ReadMenuKeys, SingleKeysAndLongerKeys) {
  menu::Menu m;
  m.Name = "main";
  m.Items = {{"M", "Messages", "goto:messages", 0},
             {"QW", "QWK", "goto:qwk", 0},
             {"Q", "Quit", "logoff", 0},
             {"S", "Sysop", "goto:sysop", 255}};
  struct Case {
    const char* name;
    std::string in;
    std::string answer;
    std::string next_line;  // what the next prompt then reads
  } cases[] = {
      {"one key, nothing behind", "mrest\r", "m", "rest"},
      {"one key with cr lf behind", "M\r\nrest\r\n", "M", "rest"},
      {"one key with cr nul behind", std::string("M\r\0rest\r", 8), "M", "rest"},
      {"a key that begins a longer one waits for the next", "qwrest\r", "qw", "rest"},
      {"or for Enter", "Q\r\nrest\r\n", "Q", "rest"},
      {"a key no item has is the answer at once", "zrest\r", "z", "rest"},
      {"a key above the caller's level is unknown", "Srest\r", "S", "rest"},
      {"backspace takes back a key", "q\x7fm\r\nrest\r", "m", "rest"},
      {"enter alone", "\r\nrest\r", "", "rest"},
  };
  for (const Case& c : cases) {
    testing::FakeConn conn({c.in}, /*wait_for_input=*/true);
    Terminal t(conn, 1);
    Result<std::string> answer = ReadMenuKeys(t, m, 10);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
    EXPECT_EQ(*t.ReadLine(), c.next_line) << c.name;
  }
}

}  // namespace
}  // namespace quorvalis::bbs
