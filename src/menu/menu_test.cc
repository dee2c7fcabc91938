/*
 * Exercises menu loading through files written to a temporary directory, and key lookup on a menu
 * built in memory. The loading tests write YAML text, call LoadDir and compare either the
 * resulting set or the ends of the error text. The lookup test needs no files, since Find depends
 * on nothing but the items, the typed text and the level.
 */
#include "menu/menu.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis::menu {
namespace {

// ASSERT_TRUE needs a function returning void; on failure it leaves this helper, not the calling
// test.
void Write(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  ASSERT_TRUE(WriteFile(dir.Join(name), text).ok());
}

TEST(LoadDir, ReadsOnlyYamlFilesInNameOrder) {
  testing::TempDir dir;
  Write(dir, "main.yaml",
        "name: main\ntitle: '{BBSNAME} Main'\nextra: ignored\nitems:\n"
        "  - {key: M, label: Messages, action: 'goto:msgs'}\n"
        "  - {key: S, label: Set level, action: 'builtin:setsl', min_sl: 255}\n");
  Write(dir, "msgs.yaml", "name: msgs\nscreen: msgs.ans\nitems:\n  - {key: Q, action: 'goto:main'}\n");
  Write(dir, "other.YAML", "name: other\n");
  Write(dir, "old.yml", "name: old\n");
  // A directory whose name ends in .yaml must be skipped, or reading it would fail the whole load.
  ASSERT_TRUE(MkdirAll(dir.Join("x.yaml"), 0755).ok());
  auto set = LoadDir(dir.path());
  ASSERT_TRUE(set.ok()) << set.error().Text();
  // main and msgs remain: other.YAML and old.yml miss the exact suffix.
  ASSERT_EQ(set->size(), 2u);
  const Menu& m = set->at("main");
  EXPECT_EQ(m.Title, "{BBSNAME} Main");
  ASSERT_EQ(m.Items.size(), 2u);
  EXPECT_EQ(m.Items[1].MinSL, 255);
  EXPECT_EQ(set->at("msgs").Screen, "msgs.ans");
  EXPECT_TRUE(LoadDir(dir.Join("empty-missing")).error().Text().rfind("menu: read dir ", 0) == 0);
}

TEST(LoadDir, Failures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_suffix;
  } cases[] = {
      {{{"a.yaml", "name: main\n"}, {"b.yaml", "name: main\n"}}, "b.yaml: duplicate menu name \"main\""},
      {{{"a.yaml", "title: no name\n"}}, "a.yaml: missing name"},
      {{{"a.yaml", "name: m\nitems:\n  - {key: '', action: logoff}\n"}}, "a.yaml: item with empty key or action"},
      {{{"a.yaml", "name: m\nitems:\n  - {key: X}\n"}}, "a.yaml: item with empty key or action"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& [name, text] : c.files) Write(dir, name, text);
    auto set = LoadDir(dir.path());
    ASSERT_FALSE(set.ok());
    const std::string& text = set.error().Text();
    // The temporary path varies between runs, so the fixed start and end of the text are compared
    // separately.
    EXPECT_EQ(text.rfind("menu: " + dir.path() + "/", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - c.want_suffix.size()), c.want_suffix) << text;
  }
  testing::TempDir dir;
  // The unclosed list makes the YAML parser throw, which must come back as an error. The parser's
  // own wording after the prefix is not compared.
  Write(dir, "bad.yaml", "name: [unclosed\n");
  EXPECT_EQ(LoadDir(dir.path()).error().Text().rfind("menu: parse " + dir.Join("bad.yaml") + ": ", 0), 0u);
}

TEST(Find, CaseLevelAndOrder) {
  Menu m;
  // Two items share the key S: level 254 is refused the first and gets the second, while 255 stops
  // at the first.
  m.Items = {{"G", "Goodbye", "logoff", 0},
             {"S", "Sysop", "builtin:setsl", 255},
             {"S", "Second S", "builtin:who", 0},
             {"RD", "Read", "builtin:areas", 0}};
  // "R" must find nothing although "RD" begins with it: keys match whole, not by prefix.
  struct Case {
    std::string typed;
    int sl;
    std::string want_label;  // "" means none
  } cases[] = {
      {"g", 10, "Goodbye"}, {"  G ", 10, "Goodbye"}, {"S", 254, "Second S"}, {"s", 255, "Sysop"},
      {"rd", 10, "Read"},   {"R", 10, ""},           {"", 10, ""},
  };
  for (const auto& c : cases) {
    auto it = m.Find(c.typed, c.sl);
    EXPECT_EQ(it ? it->Label : "", c.want_label) << c.typed;
  }
}

}  // namespace
}  // namespace quorvalis::menu
