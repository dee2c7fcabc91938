/*
 * Exercises a Store against a real SQLite database and a files directory inside a temporary
 * directory made anew for each test. Users and areas mostly come from the fixture's helpers,
 * uploads and received files go in as string streams, and results are judged from returned values
 * or error kinds, from rows counted by raw SQL and from bytes on disk. A new database already
 * holds one area, "general" with id 1, so area lists and counts include it. The files directory
 * does not exist until the first successful store, which lets a test prove that a refused name
 * touched nothing.
 */
#include "file/file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <map>
#include <sstream>
#include <streambuf>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::file {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The process umask can be read only by setting it, so it is set to 0 and put back at once. It is
// shared by the whole process: a file created by another thread in between would get its mode
// unmasked, so call this while no other thread is storing.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask 0777
// drops the file type and leaves the permission bits to compare.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Every path below dir, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one with no entries.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Following "." or ".." would make the recursion below run without end.
    if (name == "." || name == "..") continue;
    out.push_back(prefix + name);
    if (IsDirectory(dir + "/" + name)) {
      // The prefix grows with the depth, so file X in directory fail is listed as "fail/X".
      for (auto& sub : Tree(dir + "/" + name, prefix + name + "/")) out.push_back(sub);
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting lets a test compare the list with ElementsAre.
  std::sort(out.begin(), out.end());
  return out;
}

// A stream that yields some bytes, then fails as a broken connection would.
class FailingBuf : public std::streambuf {
 public:
  // The get area points into the member head_, not into the parameter, which has been moved from
  // by then. The pointers would dangle if the buffer object were moved or copied, so it has to
  // stay where it was built.
  explicit FailingBuf(std::string head) : head_(std::move(head)) {
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  // Called once the head has been consumed. Throwing, where a normal end would return eof, keeps
  // the break from looking like a short but complete file. The read functions of std::istream
  // catch the exception and set badbit, while code reading the buffer directly would see the
  // exception itself.
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  std::string head_;
};

class FileStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before its body runs, so the bodies may use store_ without
  // checking it. The files directory is named but deliberately not created.
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    files_dir_ = tmp_.Join("files");
    store_ = std::make_unique<Store>(*db_, files_dir_);
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value. On failure the
  // test goes on with id 0 and is already marked as failed.
  std::int64_t AddUser(const std::string& name) {
    auto id = db_->Insert("INSERT INTO users (username, password_hash) VALUES (?, 'x')", name);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  // The network defaults to empty, which means a local area, and dl is the minimum level for
  // downloading. Uploading is open to level 0, so no test has to think about upload levels.
  Area MakeArea(const std::string& tag, const std::string& network = "", int dl = 0) {
    auto a = store_->CreateArea(tag, tag + " files", "", network, dl, 0);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().Text());
    return a.ok() ? *a : Area{};
  }

  Result<File> Upload(std::int64_t area, std::int64_t user, const std::string& name,
                      const std::string& data) {
    std::istringstream in(data);
    return store_->UploadFile(area, user, name, "", in);
  }

  // The start value -1 can never be a real count, so a query that fails is not mistaken for an
  // empty table.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }

  // Members are destroyed in reverse order: the Store goes before the database it refers to, and
  // the temporary directory goes last, after the database has been closed. Reordering these
  // declarations would break that.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::string files_dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(FileStoreTest, AreasCreateLookUpAndList) {
  auto a = store_->CreateArea("Utils", "Utilities", "Handy tools", "fsxNet", 20, 30);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Tag, "Utils");
  EXPECT_EQ(a->Name, "Utilities");
  EXPECT_EQ(a->Description, "Handy tools");
  EXPECT_EQ(a->Network, "fsxNet");
  EXPECT_EQ(a->MinSLDownload, 20);
  EXPECT_EQ(a->MinSLUpload, 30);
  EXPECT_FALSE(a->Pending);
  // The minimum level is inclusive: 20 passes a minimum of 20 and 19 does not. Likewise 29 falls
  // short of the upload minimum of 30.
  EXPECT_TRUE(a->CanDownload(20));
  EXPECT_FALSE(a->CanDownload(19));
  EXPECT_FALSE(a->CanUpload(29));
  // Catches a time left at its default, the epoch, while five minutes leave room for a slow
  // machine.
  EXPECT_LT(std::chrono::system_clock::now() - a->CreatedAt, std::chrono::minutes(5));

  // Tags are unique without regard to letter case, so "UTILS" collides with "Utils".
  auto dup = store_->CreateArea("UTILS", "Other", "", "", 0, 0);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), ErrTagTaken));
  EXPECT_EQ(dup.error().Text(), "file: area tag already taken");

  auto by_tag = store_->AreaByTag("utils");
  ASSERT_TRUE(by_tag.ok());
  EXPECT_EQ(by_tag->ID, a->ID);
  EXPECT_TRUE(Is(store_->AreaByID(9999).error(), ErrAreaNotFound));
  EXPECT_TRUE(Is(store_->AreaByTag("nope").error(), ErrAreaNotFound));

  // AllAreas: not pending, by network, sort order, name; levels do not matter.
  MakeArea("zeta");
  MakeArea("alpha");
  ASSERT_TRUE(db_->Run("UPDATE file_areas SET sort_order = 5 WHERE tag = 'alpha'").ok());
  auto pend = store_->EnsureArea("NEWECHO", "NEWECHO", "");
  ASSERT_TRUE(pend.ok());
  auto all = store_->AllAreas();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> tags;
  for (const auto& x : *all) tags.push_back(x.Tag);
  // The empty network sorts before "fsxNet", so Utils comes last. Within the empty network, sort
  // order 5 puts alpha behind zeta, which names alone would not do. NEWECHO is absent because it
  // is pending.
  EXPECT_THAT(tags, ElementsAre("general", "zeta", "alpha", "Utils"));
}

TEST_F(FileStoreTest, ListAreaStatsFiltersAndCounts) {
  std::int64_t me = AddUser("me");
  std::int64_t other = AddUser("other");
  Area open = MakeArea("open");
  Area high = MakeArea("high", "", 100);
  MakeArea("fido", "FidoNet");
  auto pending = store_->EnsureArea("PEND", "PEND", "");
  ASSERT_TRUE(pending.ok());

  auto f1 = Upload(open.ID, me, "a.txt", "a");
  auto f2 = Upload(open.ID, other, "b.txt", "b");
  auto f3 = Upload(open.ID, other, "c.txt", "c");
  ASSERT_TRUE(f1.ok() && f2.ok() && f3.ok());
  ASSERT_TRUE(Upload(high.ID, me, "h.txt", "h").ok());
  ASSERT_TRUE(store_->MarkFileRead(me, f2->ID).ok());
  // This read belongs to the other user and must not lower the count of new files for "me".
  ASSERT_TRUE(store_->MarkFileRead(other, f3->ID).ok());

  // Level 99 is one below what "high" asks for, so that area is left out; at 255 below it appears.
  auto stats = store_->ListAreaStats(99, me);
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  std::vector<std::string> tags;
  for (const auto& s : *stats) tags.push_back(s.Tag);
  EXPECT_THAT(tags, ElementsAre("general", "open", "fido"));
  const AreaWithStats& o = (*stats)[1];
  EXPECT_EQ(o.Total, 3);
  // Three files less the one opened, b.txt, leave two. Uploading a file does not count as opening
  // it, so the caller's own a.txt is still new.
  EXPECT_EQ(o.New, 2);    // a.txt and c.txt are unopened by me
  EXPECT_EQ(o.Yours, 1);  // a.txt

  auto sysop = store_->ListAreaStats(255, other);
  ASSERT_TRUE(sysop.ok());
  ASSERT_EQ(sysop->size(), 4u);  // high now visible, pending still not
  EXPECT_EQ((*sysop)[1].Tag, "high");
  // The file h.txt was uploaded by "me" and never opened by "other", so it is new to this caller
  // but not theirs.
  EXPECT_EQ((*sysop)[1].New, 1);
  EXPECT_EQ((*sysop)[1].Yours, 0);
}

TEST_F(FileStoreTest, RenameNetworkIgnoresCaseAndCountsChanges) {
  MakeArea("a", "FSXNET");
  MakeArea("b", "fsxnet");
  MakeArea("c", "fsxNet");
  MakeArea("d", "fidonet");
  auto n = store_->RenameNetwork("FsxNet", "fsxNet");
  ASSERT_TRUE(n.ok());
  // Area c already has the exact new spelling and is not counted as changed: a and b make 2,
  // although three areas carry the name afterwards.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_areas WHERE network = 'fsxNet'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_areas WHERE network = 'fidonet'"), 1);
}

TEST_F(FileStoreTest, EnsureAreaCreatesPendingOnce) {
  auto first = store_->EnsureArea("NODELIST", "NODELIST", "fsxNet");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->second);
  EXPECT_TRUE(first->first.Pending);
  EXPECT_EQ(first->first.Network, "fsxNet");
  EXPECT_EQ(first->first.Description, "");
  // The tag is found despite its different case, and the name and network given here are ignored
  // because the area exists.
  auto again = store_->EnsureArea("nodelist", "other name", "");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.ID, first->first.ID);
  // The seeded general area and NODELIST.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_areas"), 2);
}

TEST_F(FileStoreTest, ReadStateIsPerUserAndArea) {
  std::int64_t me = AddUser("me");
  std::int64_t other = AddUser("other");
  Area a = MakeArea("a");
  Area b = MakeArea("b");
  auto fa = Upload(a.ID, me, "x", "1");
  auto fb = Upload(b.ID, me, "y", "2");
  ASSERT_TRUE(fa.ok() && fb.ok());
  ASSERT_TRUE(store_->MarkFileRead(me, fa->ID).ok());
  ASSERT_TRUE(store_->MarkFileRead(me, fa->ID).ok());  // again: ignored
  ASSERT_TRUE(store_->MarkFileRead(me, fb->ID).ok());
  auto ids = store_->ReadFileIDs(me, a.ID);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::set<std::int64_t>{fa->ID});
  EXPECT_THAT(*store_->ReadFileIDs(other, a.ID), IsEmpty());

  // Marking twice is harmless, but a file that does not exist must still be reported. The check
  // covers only the start of the text because the rest comes from the database.
  Error err = store_->MarkFileRead(me, 9999);
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.Text(),
              ::testing::StartsWith(Sprintf("file: mark file 9999 read for user %d: ", me)));
}

TEST_F(FileStoreTest, UploadStoresBytesRowAndLayout) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("MixedCase");
  std::string dir = files_dir_ + "/MixedCase";
  EXPECT_FALSE(FileExists(dir));  // no directory until the first store

  // The explicit length keeps the zero byte in third place from ending the string. It counts nine
  // characters and the literal's closing zero, so a copy that treated the data as text would come
  // out shorter than 10.
  auto f = Upload(area.ID, me, "incoming/sub/GAME.ZIP", std::string("PK\0\x03 data", 10));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->Filename, "GAME.ZIP");
  EXPECT_EQ(f->AreaID, area.ID);
  EXPECT_EQ(f->SizeBytes, 10);
  EXPECT_EQ(f->StoragePath, dir + "/GAME.ZIP");
  EXPECT_EQ(f->UploadedBy, me);
  EXPECT_EQ(f->UploadedByName, "me");
  EXPECT_EQ(f->DownloadCount, 0);
  EXPECT_EQ(f->SeenBy, "");
  EXPECT_THAT(f->Replaces, IsEmpty());
  EXPECT_EQ(*ReadFile(f->StoragePath), std::string("PK\0\x03 data", 10));
  // The modes asked for are 0755 and 0666, and the umask then removes bits. With a umask of 022
  // the directory gets 0755 and the file 0644, so the expectation holds whatever umask the tests
  // run under.
  mode_t mask = CurrentUmask();
  EXPECT_EQ(Mode(dir), 0755u & ~mask);
  EXPECT_EQ(Mode(f->StoragePath), 0666u & ~mask);

  // An absolute name keeps only its last element, inside the area directory.
  auto abs = Upload(area.ID, me, "/etc/motd", "hello");
  ASSERT_TRUE(abs.ok()) << abs.error().Text();
  EXPECT_EQ(abs->StoragePath, dir + "/motd");

  // A source with no bytes is a valid upload: it gets a row and an empty file, not an error.
  auto empty = Upload(area.ID, me, "EMPTY.TXT", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->SizeBytes, 0);
  EXPECT_TRUE(FileExists(empty->StoragePath));
}

TEST_F(FileStoreTest, StoragePathIsTheCleanedJoin) {
  // The "." element and the doubled slash must not reach the stored path: "/./lib//" joined with
  // the tag and the name becomes "/lib/general/A.TXT".
  Store messy(*db_, tmp_.path() + "/./lib//");
  std::int64_t me = AddUser("me");
  std::istringstream in("x");
  auto f = messy.UploadFile(1, me, "A.TXT", "", in);  // the seeded general area
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->StoragePath, tmp_.path() + "/lib/general/A.TXT");
}

TEST_F(FileStoreTest, DuplicateNamesAreRefusedAndCaseMatters) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("dup");
  auto first = Upload(area.ID, me, "README", "first");
  ASSERT_TRUE(first.ok());
  auto second = Upload(area.ID, me, "README", "second, longer");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrDuplicateFilename));
  EXPECT_EQ(second.error().Text(), "file: a file with that name already exists in this area");
  // The second upload was longer and had other content, so any write to the existing file would
  // show here.
  EXPECT_EQ(*ReadFile(first->StoragePath), "first");

  // File names are compared exactly, unlike area tags. Both files share one directory, so this
  // test needs a file system that tells upper from lower case.
  auto lower = Upload(area.ID, me, "readme", "lower");
  ASSERT_TRUE(lower.ok()) << lower.error().Text();
  EXPECT_NE(lower->ID, first->ID);

  // The same name in another area is a different file.
  EXPECT_TRUE(Upload(MakeArea("other").ID, me, "README", "x").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 3);
}

TEST_F(FileStoreTest, RowWithoutBytesStillRefusesAndLeavesNothing) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("gone");
  auto f = Upload(area.ID, me, "LOST.ZIP", "old");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(RemoveFile(f->StoragePath).ok());
  // With the bytes gone, nothing on disk stops the file from being created again; the refusal has
  // to come from the row that still holds the name.
  auto again = Upload(area.ID, me, "LOST.ZIP", "new bytes");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrDuplicateFilename));
  EXPECT_FALSE(FileExists(f->StoragePath));  // the losing copy was removed
}

TEST_F(FileStoreTest, UnsafeTagsAndNamesTouchNothing) {
  std::int64_t me = AddUser("me");
  // CreateArea accepts these tags, so the refusal is expected later, when a store would turn the
  // tag into a directory.
  for (const std::string tag : {"..", ".", "../evil", "a/b", "/abs"}) {
    SCOPED_TRACE(tag);
    auto area = store_->CreateArea(tag, "bad", "", "", 0, 0);
    ASSERT_TRUE(area.ok());
    auto f = Upload(area->ID, me, "x.txt", "payload");
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(Is(f.error(), ErrUnsafeName)) << f.error().Text();
    // Receive takes its stream by reference and so needs a named one; the lambda gives it a scope
    // of its own.
    auto r = [&] {
      std::istringstream in("payload");
      return store_->Receive(area->ID, "remote", "x.txt", "", in);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrUnsafeName));
  }
  Area ok_area = MakeArea("fine");
  // The check applies to the last path element: "sub/.." comes down to ".." and "dir/" to an empty
  // name. The explicit length 3 keeps the zero byte inside "a\0b".
  const std::vector<std::string> names = {
      "..", ".", "", "sub/..", "sub/.", "dir/", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto f = Upload(ok_area.ID, me, name, "payload");
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(Is(f.error(), ErrUnsafeName)) << f.error().Text();
    std::istringstream in("payload");
    auto r = store_->Receive(ok_area.ID, "remote", name, "", in);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrUnsafeName));
  }
  EXPECT_FALSE(FileExists(files_dir_));
  // The database and its two companion files are all there is, so a tag such as "../evil" has left
  // nothing beside the files directory either.
  EXPECT_THAT(Tree(tmp_.path()), ElementsAre("q.sqlite", "q.sqlite-shm", "q.sqlite-wal"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
}

// An upload's name comes from the caller's program and is shown to every
// caller listing the area: its control bytes do not survive storing.
TEST_F(FileStoreTest, UploadNamesAreStoredPrintable) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("up");
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"GAME.ZIP", "GAME.ZIP"},
      {"r\x82sum\xe9 2024.txt", "r\x82sum\xe9 2024.txt"},  // CP437 letters stay
      {"x\x1b]0;owned\x07.zip", "x_]0;owned_.zip"},
      {"in/bell\x07\x7f\t.txt", "bell___.txt"},
  };
  // The path is cut off first and then each control byte becomes one underscore: "in/bell"
  // followed by 0x07, 0x7F and a tab gives "bell___.txt". Bytes from 0x80 up pass unchanged. The
  // path on disk must use the cleaned name too, so that row and file agree.
  for (const Case& c : cases) {
    auto f = Upload(area.ID, me, c.sent, "data");
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->Filename, c.stored);
    EXPECT_EQ(f->StoragePath, PathJoin(PathJoin(files_dir_, "up"), c.stored));
    EXPECT_TRUE(FileExists(f->StoragePath));
  }
}

TEST_F(FileStoreTest, ImportFileCopiesAndKeepsSource) {
  std::int64_t sysop = AddUser("sysop");
  Area area = MakeArea("imports");
  std::string src = tmp_.Join("NODELIST.365");
  ASSERT_TRUE(WriteFile(src, "; nodelist\n").ok());
  auto f = store_->ImportFile(area.ID, sysop, src, "Weekly nodelist\nsecond line");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->Filename, "NODELIST.365");
  EXPECT_EQ(f->Description, "Weekly nodelist\nsecond line");
  EXPECT_EQ(f->UploadedBy, sysop);
  EXPECT_EQ(f->SizeBytes, 11);
  EXPECT_EQ(*ReadFile(f->StoragePath), "; nodelist\n");
  EXPECT_TRUE(FileExists(src));

  auto dir = store_->ImportFile(area.ID, sysop, tmp_.path(), "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), Sprintf("file: %s is a directory, not a file", tmp_.path()));

  std::string missing = tmp_.Join("missing.zip");
  auto gone = store_->ImportFile(area.ID, sysop, missing, "");
  ASSERT_FALSE(gone.ok());
  // The wrapped error keeps its kind, so a caller can tell a missing source from other failures
  // without parsing text.
  EXPECT_TRUE(Is(gone.error(), ErrNotExist));
  EXPECT_THAT(gone.error().Text(), ::testing::StartsWith("file: stat " + missing + ": "));

  EXPECT_TRUE(Is(store_->ImportFile(4242, sysop, src, "").error(), ErrAreaNotFound));
  // The import above already stored this name, and importing goes by the same duplicate rule as
  // uploading.
  EXPECT_TRUE(Is(store_->ImportFile(area.ID, sysop, src, "").error(), ErrDuplicateFilename));
}

TEST_F(FileStoreTest, FailedStoresLeaveNoBytes) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("fail");
  // The buffer is declared before the stream because the stream keeps a pointer to it and must be
  // destroyed first.
  FailingBuf buf("partial data");
  std::istream broken(&buf);
  auto f = store_->UploadFile(area.ID, me, "BROKEN.ZIP", "", broken);
  ASSERT_FALSE(f.ok());
  std::string dest = files_dir_ + "/fail/BROKEN.ZIP";
  // The failure comes after "partial data" could be read, so the destination already exists and
  // has to be removed again.
  EXPECT_THAT(f.error().Text(), ::testing::StartsWith("file: write " + dest + ": "));
  EXPECT_FALSE(FileExists(dest));

  // An insert failure other than a duplicate (an uploader that does not exist).
  auto orphan = Upload(area.ID, 777, "ORPHAN.ZIP", "bytes");
  ASSERT_FALSE(orphan.ok());
  EXPECT_FALSE(Is(orphan.error(), ErrDuplicateFilename));
  EXPECT_THAT(orphan.error().Text(), ::testing::StartsWith("file: record ORPHAN.ZIP: "));
  EXPECT_FALSE(FileExists(files_dir_ + "/fail/ORPHAN.ZIP"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);

  // The area directory cannot be created: nothing is stored.
  Store blocked(*db_, tmp_.Join("q.sqlite"));  // a file, not a directory
  // No directory can be made below a regular file. The error must stay distinct from a duplicate,
  // which callers may simply skip.
  std::istringstream in("x");
  auto nodir = blocked.UploadFile(area.ID, me, "X", "", in);
  ASSERT_FALSE(nodir.ok());
  EXPECT_FALSE(Is(nodir.error(), ErrDuplicateFilename));
}

TEST_F(FileStoreTest, ConcurrentStoresOfOneNameNeverOverwrite) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("race");
  // Both stores pass the existence check before either creates the file.
  std::latch both_checked(2);
  // Each store waits in the hook until the other arrives, so both get past the check with no file
  // present. A latch works once: a third store in this test would count below zero, and if one
  // store failed before the hook, the other would wait forever.
  store_->SetBeforeCreateHookForTesting(
      [&](const std::string&) { both_checked.arrive_and_wait(); });
  // Different letters and lengths expose any mixing: 200000 bytes of B written over the longer
  // file would leave a tail of A.
  const std::string data[2] = {std::string(300000, 'A'), std::string(200000, 'B')};
  // Both slots start as errors, so a store that never ran cannot be taken for the winner.
  Result<File> results[2] = {Error(ErrFileNotFound), Error(ErrFileNotFound)};
  {
    // Each thread writes its own slot, and both are joined at the closing brace, so the results
    // are read only after both stores have ended.
    std::jthread t0([&] { results[0] = Upload(area.ID, me, "SAME.ZIP", data[0]); });
    std::jthread t1([&] { results[1] = Upload(area.ID, me, "SAME.ZIP", data[1]); });
  }
  // If both stores failed, slot 1 is named the winner and the next assertion stops the test.
  int winner = results[0].ok() ? 0 : 1;
  int loser = 1 - winner;
  ASSERT_TRUE(results[winner].ok()) << results[winner].error().Text();
  ASSERT_FALSE(results[loser].ok());
  EXPECT_TRUE(Is(results[loser].error(), ErrDuplicateFilename));
  EXPECT_EQ(results[winner]->SizeBytes, static_cast<std::int64_t>(data[winner].size()));
  EXPECT_EQ(*ReadFile(results[winner]->StoragePath), data[winner]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(FileStoreTest, FileLookupsNamesAndDownloads) {
  std::int64_t me = AddUser("oldname");
  Area area = MakeArea("look");
  auto mine = Upload(area.ID, me, "MINE.TXT", "m");
  ASSERT_TRUE(mine.ok());
  // The name is looked up when the file is read, so a renamed user shows under the new name on
  // files uploaded earlier.
  ASSERT_TRUE(db_->Run("UPDATE users SET username = 'newname' WHERE id = ?", me).ok());
  auto reread = store_->FileByID(mine->ID);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->UploadedByName, "newname");

  ASSERT_TRUE(store_->RecordDownload(mine->ID).ok());
  ASSERT_TRUE(store_->RecordDownload(mine->ID).ok());
  EXPECT_EQ(store_->FileByID(mine->ID)->DownloadCount, 2);

  auto missing = store_->FileByID(424242);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrFileNotFound));
  EXPECT_EQ(missing.error().Text(), "file: file not found");
}

TEST_F(FileStoreTest, ListFilesOldestFirstTiesById) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("list");
  auto a = Upload(area.ID, me, "A", "1");
  auto b = Upload(area.ID, me, "B", "2");
  auto c = Upload(area.ID, me, "C", "3");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // C was stored last but gets the earliest date, so date order differs from insertion order. A
  // and B then share one date, which leaves their ids to decide: A before B.
  ASSERT_TRUE(
      db_->Run("UPDATE files SET uploaded_at = '2024-01-01 00:00:00' WHERE id = ?", c->ID).ok());
  ASSERT_TRUE(db_->Run("UPDATE files SET uploaded_at = '2024-06-01 00:00:00' WHERE id IN (?, ?)",
                       a->ID, b->ID)
                  .ok());
  ASSERT_TRUE(Upload(MakeArea("elsewhere").ID, me, "Z", "z").ok());
  auto list = store_->ListFiles(area.ID);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.Filename);
  EXPECT_THAT(names, ElementsAre("C", "A", "B"));
  EXPECT_EQ((*list)[0].UploadedAt, *ParseTimestamp("2024-01-01 00:00:00"));
}

TEST_F(FileStoreTest, ReceiveStoresOnceUnderTheLastPathElement) {
  Area area = MakeArea("FSX_NODE");
  std::istringstream in("first");
  auto first = store_->Receive(area.ID, "21:1/100", "dir/sub/FILE.ZIP", "Nodelist", in);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.Filename, "FILE.ZIP");
  EXPECT_FALSE(first->first.UploadedBy.has_value());
  EXPECT_EQ(first->first.UploadedByName, "21:1/100");
  EXPECT_EQ(first->first.StoragePath, files_dir_ + "/FSX_NODE/FILE.ZIP");

  std::istringstream again("second copy");
  // A duplicate is a success with second = false. The earlier file is returned and neither its
  // bytes nor its origin change.
  auto dup = store_->Receive(area.ID, "someone else", "FILE.ZIP", "", again);
  ASSERT_TRUE(dup.ok()) << dup.error().Text();
  EXPECT_FALSE(dup->second);
  EXPECT_EQ(dup->first.ID, first->first.ID);
  EXPECT_EQ(*ReadFile(first->first.StoragePath), "first");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);

  std::istringstream none("x");
  EXPECT_TRUE(Is(store_->Receive(999, "o", "F", "", none).error(), ErrAreaNotFound));

  // Bytes on disk without a row: the duplicate has no file to return.
  ASSERT_TRUE(WriteFile(files_dir_ + "/FSX_NODE/STRAY.BIN", "stray").ok());
  std::istringstream stray("x");
  // The file on disk blocks the exclusive creation, and the search for the existing row then finds
  // none, hence ErrFileNotFound. The stray bytes are left alone.
  auto s = store_->Receive(area.ID, "o", "STRAY.BIN", "", stray);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrFileNotFound));
  EXPECT_EQ(*ReadFile(files_dir_ + "/FSX_NODE/STRAY.BIN"), "stray");
}

TEST_F(FileStoreTest, DeleteFileRemovesRowAndBytes) {
  std::int64_t me = AddUser("me");
  Area area = MakeArea("del");
  auto f = Upload(area.ID, me, "OLD.ZIP", "old");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(store_->MarkFileRead(me, f->ID).ok());
  ASSERT_TRUE(store_->DeleteFile(f->ID).ok());
  EXPECT_FALSE(FileExists(f->StoragePath));
  EXPECT_TRUE(Is(store_->FileByID(f->ID).error(), ErrFileNotFound));
  // The read mark set above must go with the file's row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_reads"), 0);
  EXPECT_TRUE(Is(store_->DeleteFile(f->ID), ErrFileNotFound));

  // Bytes already gone from disk: the row still goes.
  auto g = Upload(area.ID, me, "GONE.ZIP", "g");
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(RemoveFile(g->StoragePath).ok());
  EXPECT_TRUE(store_->DeleteFile(g->ID).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(FileStoreTest, ReplacesRoundTrip) {
  Area area = MakeArea("rep");
  std::istringstream in("x");
  auto f = store_->Receive(area.ID, "o", "NEW.ZIP", "", in);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(store_->SetReplaces(f->first.ID, {"NODELIST.*", "OLD?.ZIP"}).ok());
  EXPECT_THAT(store_->FileByID(f->first.ID)->Replaces, ElementsAre("NODELIST.*", "OLD?.ZIP"));
  auto listed = store_->ListFiles(area.ID);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT((*listed)[0].Replaces, ElementsAre("NODELIST.*", "OLD?.ZIP"));
  // An empty list clears the stored patterns.
  ASSERT_TRUE(store_->SetReplaces(f->first.ID, {}).ok());
  EXPECT_THAT(store_->FileByID(f->first.ID)->Replaces, IsEmpty());
}

TEST_F(FileStoreTest, ReplaceMatchingDeletesOnlyMatchesExceptKept) {
  Area area = MakeArea("nodes");
  Area other = MakeArea("other");
  std::map<std::string, std::int64_t> ids;
  // Ids are kept under "tag/name", so equal names in two areas would not clash.
  auto put = [&](const Area& a, const std::string& name) {
    std::istringstream in(name);
    auto f = store_->Receive(a.ID, "o", name, "", in);
    EXPECT_TRUE(f.ok());
    if (f.ok()) ids[a.Tag + "/" + name] = f->first.ID;
  };
  for (const char* n : {"NODELIST.123", "NODELIST.130", "NEWS.TXT", "DOCS.TXT", "[X].TXT"}) {
    put(area, n);
  }
  put(other, "NODELIST.001");

  struct Case {
    std::string pattern;
    std::vector<std::string> deleted;
  };
  // Each case runs on what the previous ones left.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"../nodelist.*", {}},
      {"nodes/nodelist.*", {}},
      {"..\\nodelist.*", {}},
      {"[x", {}},      // unclosed class: malformed, matches nothing
      {"[].txt", {}},  // empty class: malformed
      {"  Nodelist.*  ", {"NODELIST.123"}},
      {"?ews.txt", {"NEWS.TXT"}},
      {"[a-d]*.t[!y]t", {"DOCS.TXT"}},
  };
  // Patterns containing a slash or backslash match nothing, even one naming this area's own
  // directory. Otherwise the pattern is trimmed and lower-cased: "  Nodelist.*  " matches both
  // nodelists, but 130 is the kept one. "[a-d]*.t[!y]t" takes DOCS.TXT, since d is in the range
  // and x is not y, and leaves "[x].txt", which starts with a bracket.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto [deleted, err] = store_->ReplaceMatching(area.ID, c.pattern, ids["nodes/NODELIST.130"]);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(deleted, c.deleted);
  }
  auto left = store_->ListFiles(area.ID);
  ASSERT_TRUE(left.ok());
  std::vector<std::string> names;
  for (const auto& f : *left) names.push_back(f.Filename);
  EXPECT_THAT(names, ElementsAre("NODELIST.130", "[X].TXT"));
  EXPECT_FALSE(FileExists(files_dir_ + "/nodes/NODELIST.123"));
  EXPECT_TRUE(FileExists(files_dir_ + "/other/NODELIST.001"));
}

TEST_F(FileStoreTest, SeenByPairsAndMarkSeenBy) {
  // A pair is two whole numbers around a single slash. Dropped are 1043 (no slash), 21:1/100 (zone
  // prefix), x/1 (not a number), 3/4/5 (two slashes), and "/1" and "2/" (one side empty). Signs
  // are accepted and kept as written, so "-1/+2" stays.
  EXPECT_EQ(Store::SeenByNetNodes("5020/1042 1043 21:1/100 x/1 -1/+2 3/4/5 /1 2/  10/1"),
            (std::set<std::string>{"-1/+2", "10/1", "5020/1042"}));
  EXPECT_THAT(Store::SeenByNetNodes(""), IsEmpty());

  Area area = MakeArea("seen");
  std::istringstream in("x");
  auto f = store_->Receive(area.ID, "o", "F.ZIP", "", in);
  ASSERT_TRUE(f.ok());
  std::int64_t id = f->first.ID;
  ASSERT_TRUE(store_->MarkSeenBy(id, "9/1").ok());
  ASSERT_TRUE(store_->MarkSeenBy(id, "10/1").ok());
  ASSERT_TRUE(store_->MarkSeenBy(id, "9/1").ok());
  // The list is sorted as text, not by number, so "10/1" comes before "9/1". Marking 9/1 again
  // added nothing.
  EXPECT_EQ(store_->FileByID(id)->SeenBy, "10/1 9/1");

  // Tokens that are not pairs are dropped by the next rewrite.
  ASSERT_TRUE(db_->Run("UPDATE files SET seen_by = '1/1 junk 2:3/4' WHERE id = ?", id).ok());
  ASSERT_TRUE(store_->MarkSeenBy(id, "1/1").ok());  // already there: untouched
  EXPECT_EQ(store_->FileByID(id)->SeenBy, "1/1 junk 2:3/4");
  // A new pair makes the column be rebuilt from the pairs found in it: 1/1 survives, "junk" and
  // "2:3/4" do not, and 0/2 sorts first.
  ASSERT_TRUE(store_->MarkSeenBy(id, "0/2").ok());
  EXPECT_EQ(store_->FileByID(id)->SeenBy, "0/2 1/1");

  Error err = store_->MarkSeenBy(5555, "1/1");
  ASSERT_TRUE(err.failed());
  // The whole text is compared, so changing the wording at any level of wrapping, down to the
  // database's message for no rows, fails this test.
  EXPECT_EQ(err.Text(), "file: mark 5555 seen-by 1/1: loading seen_by: sql: no rows in result set");
}

}  // namespace
}  // namespace quorvalis::file
