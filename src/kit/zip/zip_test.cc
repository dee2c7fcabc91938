#include "kit/zip/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis::zip {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Zip, WritesEntriesInOrderAndReadsThemBack) {
  testing::TempDir dir;
  std::string path = PathJoin(dir.path(), "a.zip");
  auto w = Writer::Create(path);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  std::string big(100000, 'x');
  ASSERT_TRUE(w->Add("B.TXT", "second").ok());
  ASSERT_TRUE(w->Add("A.TXT", big).ok());
  ASSERT_TRUE(w->Add("EMPTY", "").ok());
  ASSERT_TRUE(w->Finish().ok());

  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(HasZipMagic(*bytes));
  EXPECT_LT(bytes->size(), 2000u);  // deflated, not stored
  auto r = Reader::FromBytes(*bytes);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(r->Names(), ElementsAre("B.TXT", "A.TXT", "EMPTY"));
  EXPECT_EQ(r->Read(0, 100).value(), "second");
  EXPECT_EQ(r->Read(1, big.size()).value(), big);
  EXPECT_EQ(r->Read(2, 0).value(), "");
  auto too_big = r->Read(1, big.size() - 1);
  ASSERT_FALSE(too_big.ok());
  EXPECT_THAT(too_big.error().Text(), HasSubstr("larger than"));
  EXPECT_TRUE(Is(too_big.error(), ErrTooLarge));
  EXPECT_FALSE(r->Read(3, 100).ok());
  // A prefix is cut at the bound, also inside one inflated chunk.
  EXPECT_EQ(r->ReadPrefix(1, 70000).value(), big.substr(0, 70000));
  EXPECT_EQ(r->ReadPrefix(0, 3).value(), "sec");
  EXPECT_EQ(r->ReadPrefix(0, 100).value(), "second");
  EXPECT_FALSE(r->ReadPrefix(3, 100).ok());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Zip, RejectsWhatIsNotAnArchive) {
  EXPECT_FALSE(HasZipMagic("PK"));
  EXPECT_FALSE(HasZipMagic("MZ\x90\x00"));
  EXPECT_TRUE(HasZipMagic(std::string("PK\x05\x06", 4)));
  EXPECT_FALSE(Reader::FromBytes("PK\x03\x04garbage").ok());
  EXPECT_FALSE(Reader::FromFile("/nonexistent/x.zip").ok());
  EXPECT_FALSE(Writer::Create("/nonexistent/dir/x.zip").ok());
}

}  // namespace
}  // namespace quorvalis::zip
