#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

TEST(Paths, GoSemantics) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {PathDir("data/quorvalis.sqlite"), "data"},
      {PathDir("quorvalis.sqlite"), "."},
      {PathDir("/a/b/c"), "/a/b"},
      {PathDir("/x"), "/"},
      {PathBase("a/b.db"), "b.db"},
      {PathJoin("data", "binkp-sessions"), "data/binkp-sessions"},
      {PathJoin(".", "inbound-archive"), "inbound-archive"},
      {PathClean("a/../../b//c/."), "../b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Files, MkdirAllWriteReadRemove) {
  testing::TempDir dir;
  std::string nested = dir.Join("x/y/z");
  ASSERT_TRUE(MkdirAll(nested, 0700).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFile(nested + "/f", "bytes\n").ok());
  EXPECT_EQ(*ReadFile(nested + "/f"), "bytes\n");
  ASSERT_TRUE(RemoveAll(dir.Join("x")).ok());
  EXPECT_FALSE(FileExists(nested));
  EXPECT_TRUE(Is(ReadFile(nested + "/f").error(), ErrNotExist));
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_TRUE(EqualFold("FidoNet", "fidonet"));
  EXPECT_FALSE(EqualFold("FidoNet", "fidonet "));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a  b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseInt("21"), 21);
  EXPECT_FALSE(ParseInt("21x").has_value());
  auto t = ParseTimestamp("2026-12-15 03:04:05.123+00:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatTimestamp(*t), "2026-12-15 03:04:05");
}

}  // namespace
}  // namespace quorvalis
