/*
 * Checks the file and path helpers against real temporary directories, and the string and flag
 * helpers against tables of inputs and expected results. The file tests make their own directory,
 * so they share no state.
 */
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
  // The parent x was never named on its own, so this shows that MkdirAll gives the mode to the
  // directories in between. The usual umasks clear no owner bits, so 0700 survives.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFile(nested + "/f", "bytes\n").ok());
  EXPECT_EQ(*ReadFile(nested + "/f"), "bytes\n");
  ASSERT_TRUE(RemoveAll(dir.Join("x")).ok());
  EXPECT_FALSE(FileExists(nested));
  EXPECT_TRUE(Is(ReadFile(nested + "/f").error(), ErrNotExist));
}

TEST(Files, FreeDiskBytesOfAPathNotYetMade) {
  testing::TempDir dir;
  // A files directory before its first upload: the nearest existing parent.
  auto missing = FreeDiskBytes(dir.Join("files/AREA"));
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_GT(*missing, 0u);
  ASSERT_TRUE(WriteFile(dir.Join("plain"), "x").ok());
  // Here the parent is a plain file, and the system reports "not a directory" instead of a missing
  // path. The climb stops there and the error names the path first asked for.
  auto under_file = FreeDiskBytes(dir.Join("plain/x"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text(), "statvfs " + dir.Join("plain/x") + ": not a directory");
}

// Units step by 1000, not 1024. Scaled values below ten show one decimal, so 1500 is "1.5 kB", but
// 9999 would round to 10.0 and is shown as "10 kB". The last case is the largest 64-bit value.
TEST(Strings, ByteSizeText) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {7, "7 B"},
                                         {10, "10 B"},
                                         {999, "999 B"},
                                         {1000, "1.0 kB"},
                                         {1500, "1.5 kB"},
                                         {9999, "10 kB"},
                                         {12345, "12 kB"},
                                         {123400, "123 kB"},
                                         {83000000, "83 MB"},
                                         {18446744073709551615ull, "18 EB"}}) {
    EXPECT_EQ(ByteSizeText(c.bytes), c.text) << c.bytes;
  }
}

TEST(Strings, HexLower) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Each byte gives two digits, so the leading zeros of 0x00 and 0x0f are kept.
  EXPECT_EQ(HexLower(bytes), "000fa5ff");
  EXPECT_EQ(HexLower({}), "");
}

TEST(Files, ScratchDirIsRemovedWithItsContents) {
  std::string path;
  {
    auto dir = ScratchDir::Make("quorvalis-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    // Copied out, because the object is gone by the time the path is checked for removal.
    path = dir->path();
    EXPECT_NE(PathBase(path).find("quorvalis-test-"), std::string::npos);
    ASSERT_TRUE(MkdirAll(PathJoin(path, "sub"), 0755).ok());
    ASSERT_TRUE(WriteFile(PathJoin(path, "sub/f"), "x").ok());
    // Both objects end at the same brace, but only moved still holds a path. The check after it
    // shows that moving removes nothing.
    ScratchDir moved = std::move(*dir);
    EXPECT_TRUE(IsDirectory(path));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_TRUE(EqualFold("FidoNet", "fidonet"));
  EXPECT_FALSE(EqualFold("FidoNet", "fidonet "));
  EXPECT_TRUE(HasPrefixFold("area:FIDO_TEST", "AREA:"));
  EXPECT_FALSE(HasPrefixFold("AREA", "AREA:"));
  // Split keeps the empty piece, which LookPath needs to see empty $PATH entries, while Fields
  // drops runs of blanks.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a  b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseInt("21"), 21);
  // Trailing characters make the whole number invalid instead of being ignored.
  EXPECT_FALSE(ParseInt("21x").has_value());
  auto t = ParseTimestamp("2026-12-15 03:04:05.123+00:00");
  ASSERT_TRUE(t.has_value());
  // The fraction is accepted on input but left out of the formatted text.
  EXPECT_EQ(FormatTimestamp(*t), "2026-12-15 03:04:05");
}

}  // namespace
}  // namespace quorvalis

#include "base/flags.h"

namespace quorvalis {
namespace {

// A status of -1 means carry on, 0 follows a request for help and 2 a usage error. The path keeps
// its default when parsing fails. In the last case parsing stops at the first plain argument, so
// the later -config has no effect.
TEST(Flags, ConfigFlagForms) {
  struct Case {
    std::vector<const char*> argv;
    std::string path;
    int status;
  } cases[] = {
      {{"bbs"}, "configs/bbs.yaml", -1},
      {{"bbs", "-config", "x.yaml"}, "x.yaml", -1},
      {{"bbs", "--config=y.yaml"}, "y.yaml", -1},
      {{"bbs", "-config"}, "configs/bbs.yaml", 2},
      {{"bbs", "-verbose"}, "configs/bbs.yaml", 2},
      {{"bbs", "-h"}, "configs/bbs.yaml", 0},
      {{"bbs", "extra", "-config", "z"}, "configs/bbs.yaml", -1},
  };
  for (const auto& c : cases) {
    auto f = ParseConfigFlag(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.exit_status, c.status);
  }
  auto bad = ParseConfigFlag(2, std::vector<const char*>{"/usr/bin/mailer", "-x"}.data());
  // The usage text names the program by the last part of argv[0], so "/usr/bin/mailer" appears as
  // "mailer".
  EXPECT_EQ(bad.output.rfind("flag provided but not defined: -x\nUsage of mailer:\n", 0), 0u);
}

}  // namespace
}  // namespace quorvalis
