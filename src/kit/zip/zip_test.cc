/*
 * Tests the archive writer and reader on files in temporary directories. An archive is written by
 * adding entries and then finishing; the reader then opens the bytes or the path and addresses
 * entries by index, in the order they were added. Reads take a byte bound, and the tests pin down
 * what happens at and past it. The umask function at the end stands in for the C library's and
 * feeds the counter that the mode test checks.
 */
#include "kit/zip/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <algorithm>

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
  // The bound is inclusive: an entry of 100000 bytes passes with 100000 and fails with 99999. Read
  // refuses the entry outright, where ReadPrefix below cuts it short.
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
  // umask reports the old mask only by setting a new one, so the mask is put back at once. With a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Zip, StreamsAnEntryInPiecesAndStopsAtTheBound) {
  testing::TempDir dir;
  std::string path = PathJoin(dir.path(), "s.zip");
  std::string big;
  // Running numbers instead of one repeated character, so that a lost, repeated or misplaced piece
  // shows up in the comparison with big.
  for (int i = 0; big.size() < 300000; i++) big += std::to_string(i) + ",";
  {
    auto w = Writer::Create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->Add("BIG", big).ok());
    ASSERT_TRUE(w->Finish().ok());
  }
  auto r = Reader::FromFile(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->DeclaredSize(0).value(), big.size());
  EXPECT_FALSE(r->DeclaredSize(1).ok());

  std::string got;
  size_t pieces = 0, largest = 0;
  auto collect = [&](std::string_view piece) {
    got.append(piece);
    pieces++;
    largest = std::max(largest, piece.size());
    return Error();
  };
  auto n = r->Stream(0, big.size(), collect);  // exactly at the bound
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 64u * 1024);

  // One byte more than allowed: refused once the bound's worth was handed over.
  got.clear();
  auto over = r->Stream(0, 100000, collect);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  // The sink already holds the allowed 100000 bytes when the error arrives, so a caller that
  // stores pieces must expect partial output.
  EXPECT_EQ(got, big.substr(0, 100000));

  // The sink's failure ends the read with it.
  static constexpr ErrorKind kFull{"disk full"};
  auto failed = r->Stream(0, big.size(), [](std::string_view) { return Error(kFull); });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), kFull));
  EXPECT_FALSE(r->Stream(1, 10, collect).ok());
}

TEST(Zip, RejectsWhatIsNotAnArchive) {
  EXPECT_FALSE(HasZipMagic("PK"));
  EXPECT_FALSE(HasZipMagic("MZ\x90\x00"));
  EXPECT_TRUE(HasZipMagic(std::string("PK\x05\x06", 4)));
  // The right signature is not enough; opening must also fail when no archive structure follows
  // it.
  EXPECT_FALSE(Reader::FromBytes("PK\x03\x04garbage").ok());
  EXPECT_FALSE(Reader::FromFile("/nonexistent/x.zip").ok());
  EXPECT_FALSE(Writer::Create("/nonexistent/dir/x.zip").ok());
}

// Every umask call of this program is counted here: writing an archive must
// make none, since even a moment of umask(0) leaves what other threads
// create meanwhile open to everyone.
std::atomic<int> umask_calls{0};

// Reads the mask without changing it. The value is octal, so a line ending in 0027 gives 027;
// stoul skips the white space after the colon.
mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

TEST(Zip, ArchiveGetsItsModeWithoutTouchingTheUmask) {
  testing::TempDir dir;
  // Set by a direct system call, which bypasses the counter. Under 027 a requested 0666 becomes
  // 0640, while 0640 stays as it is.
  const mode_t old = static_cast<mode_t>(::syscall(SYS_umask, 027));
  struct Case {
    std::string name;
    mode_t existing;  // 0: the file is new
    mode_t mode;
  } cases[] = {
      {"new.zip", 0, 0666},
      {"private.zip", 0, 0640},
      {"existing.zip", 0600, 0666},  // truncated: the mode is set afresh
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathJoin(dir.path(), c.name);
    if (c.existing != 0) {
      ASSERT_TRUE(WriteFile(path, "old").ok());
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    // The counter covers the whole program, including the first test's own calls, so it starts
    // afresh for each case.
    umask_calls = 0;
    auto w = Writer::Create(path, c.mode);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_TRUE(w->Add("A.TXT", "a").ok());
    ASSERT_TRUE(w->Finish().ok());
    EXPECT_EQ(umask_calls.load(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~027);
  }
  // Catches a mask changed by a route that the counter does not see, such as a direct system call.
  EXPECT_EQ(ProcessUmask(), 027);
  ::syscall(SYS_umask, old);
}

}  // namespace
}  // namespace quorvalis::zip

// Counts calls, then does what the C library's umask does.
extern "C" mode_t umask(mode_t mask) {
  quorvalis::zip::umask_calls++;
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}
