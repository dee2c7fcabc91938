/*
 * Exercises Store and Capture with a real database and real files in a temporary directory: naming
 * and recording copies, pruning by age, keeping from several threads, and recovery after a
 * simulated power cut. Most tests build a Fixture, whose hand-driven clock supplies the stamp in a
 * copy's name and the time that pruning after Finish measures from. Files go through Begin and
 * Write, then straight to Finish, or to Keep where the test wants them left on the unfinished
 * list. The power cut test opens its own database twice, since what the second opening finds is
 * the point.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "testing/power_cut.h"
#include "testing/testing.h"

namespace quorvalis::archive {
namespace {

using namespace std::chrono_literals;

// Members are built in this order and destroyed in reverse. The database lies inside tmp, and
// store works on db and clock by reference, so store has to come last.
struct Fixture {
  testing::TempDir tmp;
  std::unique_ptr<db::Database> db = std::move(*db::Open(tmp.Join("data/q.sqlite")));
  testing::FakeClock clock{Clock::TimePoint(std::chrono::nanoseconds(1702540000123456789LL))};
  Store store{*db, Store::DirFor(tmp.Join("data/q.sqlite")), clock};

  // Takes one file from Begin to Finish without Keep, so it gets no inbound_spool row. Finish may
  // prune, so a call can also delete older copies.
  Entry Archive(std::string_view name, std::string_view bytes, std::string_view outcome,
                std::string_view detail) {
    auto cap = store.Begin("2:5020/1", "127.0.0.1:24554", name);
    EXPECT_TRUE(cap.ok()) << cap.error().Text();
    (*cap)->Write(bytes);
    auto entry = (*cap)->Finish(outcome, detail);
    EXPECT_TRUE(entry.ok()) << entry.error().Text();
    return *entry;
  }
};

// A slash separates path elements, but a backslash is just dropped: "a\b\c.pkt" becomes "abc.pkt",
// not "c.pkt". The NUL case states its length, 8, because a plain C string would end at the NUL.
TEST(Archive, SanitizeFilename) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0000ABCD.PKT", "0000ABCD.PKT"},
      {"../../etc/passwd", "passwd"},
      {"///", "file"},
      {"", "."},
      {"dir/", "dir"},
      {"a\\b\\c.pkt", "abc.pkt"},
      {std::string("nu\0l.pkt", 8), "nul.pkt"},
      {"\\", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
}

TEST(Archive, CopyAndRowPerFile) {
  Fixture f;
  Entry e = f.Archive("../../etc/passwd", "raw bytes", "error", "tosser: bad password");
  // The copy's name is the clock's nanosecond count, a dash and the cleaned name, so nothing of
  // "../../etc/" reaches the path. The row's Filename keeps the name as it was received.
  EXPECT_EQ(e.StoragePath, f.tmp.Join("data/inbound-archive/1702540000123456789-passwd"));
  EXPECT_EQ(testing::ReadAll(e.StoragePath), "raw bytes");
  EXPECT_EQ(e.Filename, "../../etc/passwd");
  EXPECT_EQ(e.UplinkAddress, "2:5020/1");
  EXPECT_EQ(e.UplinkHost, "127.0.0.1:24554");
  EXPECT_EQ(e.SizeBytes, 9);
  EXPECT_EQ(e.Outcome, "error");
  EXPECT_EQ(e.Detail, "tosser: bad password");
  // The row's time is checked against the system clock, not the fixture's fixed one; the stamp in
  // the path is what follows f.clock.
  EXPECT_LT(std::chrono::abs(e.ReceivedAt - std::chrono::system_clock::now()), 1min);

  // One nanosecond is enough to give the next copy a stamp of its own, ending in 790 instead of
  // 789.
  f.clock.Advance(1ns);
  Entry slashes = f.Archive("////", "", "ok", "");
  EXPECT_EQ(PathBase(slashes.StoragePath), "1702540000123456790-file");
  EXPECT_EQ(slashes.SizeBytes, 0);
  EXPECT_EQ(f.store.ByID(999).error().Text(), "archive: entry 999: sql: no rows in result set");
}

TEST(Archive, BeginFailsWhenDirectoryCannotBeMade) {
  Fixture f;
  // A regular file stands where a parent directory is needed, so creating the directory has to
  // fail.
  ASSERT_TRUE(WriteFile(f.tmp.Join("blocker"), "x").ok());
  Store blocked(*f.db, f.tmp.Join("blocker/inbound-archive"), f.clock);
  auto cap = blocked.Begin("2:5020/1", "h", "x.pkt");
  ASSERT_FALSE(cap.ok());
  // rfind at position 0 tests for a prefix; the wording after the path is left open and printed on
  // failure.
  EXPECT_EQ(
      cap.error().Text().rfind("archive: creating " + f.tmp.Join("blocker/inbound-archive"), 0), 0u)
      << cap.error().Text();
}

TEST(Archive, PruningByAgeKeepsRetentionAndToleratesMissingFiles) {
  Fixture f;
  Entry old_entry = f.Archive("a.pkt", "a", "ok", "");
  f.clock.Advance(1ns);
  Entry gone = f.Archive("b.pkt", "b", "skipped", "");
  ASSERT_TRUE(RemoveFile(gone.StoragePath).ok());  // deleted by hand
  // Rows written by Finish carry real time, so age is made by passing a later now instead of
  // advancing f.clock. At now + 47h the cutoff is now - 1h and both rows are newer; at now + 49h
  // it is now + 1h and both are older.
  auto now = std::chrono::system_clock::now();

  // With a two-day retention, entries 49 hours old go and 47 hours old stay.
  EXPECT_EQ(*f.store.PruneOlderThan(now + 47h, 48h, false), 0);
  EXPECT_EQ(*f.store.PruneOlderThan(now + 49h, 48h, true), 2);
  EXPECT_TRUE(FileExists(old_entry.StoragePath));  // a dry run changes nothing
  // The result counts rows, not deleted files: the copy of b.pkt is already missing and the count
  // is still two.
  EXPECT_EQ(*f.store.PruneOlderThan(now + 49h, 48h, false), 2);
  EXPECT_FALSE(FileExists(old_entry.StoragePath));
  EXPECT_FALSE(f.store.ByID(old_entry.ID).ok());
  EXPECT_FALSE(f.store.ByID(gone.ID).ok());

  EXPECT_EQ(f.store.Retention(), std::chrono::nanoseconds(120h));
  f.store.SetRetention(0h);  // not positive: ignored
  EXPECT_EQ(f.store.Retention(), std::chrono::nanoseconds(120h));
}

TEST(Archive, EachArchivedFilePrunesByItsStoresRetention) {
  Fixture f;
  f.store.SetRetention(48h);  // as archive_keep_days: 2 sets it
  std::string dir = f.store.dir();
  // The old files are put in place before the first Begin, so the directory has to be made here.
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  // Rows are inserted by hand to give them a past time, measured from f.clock because the prune in
  // Finish goes by it. With 48h kept, one row lies an hour before the cutoff and the other an hour
  // after it.
  for (auto age : {49h, 47h}) {
    std::string path = dir + "/old-" + std::to_string(age.count());
    ASSERT_TRUE(WriteFile(path, "x").ok());
    ASSERT_TRUE(f.db->Run("INSERT INTO inbound_archive (filename, received_at, storage_path) "
                          "VALUES ('old.pkt', ?, ?)",
                          FormatTimestamp(f.clock.Now() - age), path)
                    .ok());
  }
  f.Archive("new.pkt", "data", "ok", "");
  std::vector<std::string> left;
  ASSERT_TRUE(f.db->Query("SELECT storage_path FROM inbound_archive ORDER BY id",
                          [&](const db::Row& r) { left.push_back(PathBase(r.Text(0))); })
                  .ok());
  // The second row is new.pkt, whose real receive time is later than the fixed clock and so never
  // past the cutoff.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "old-47");
  EXPECT_FALSE(FileExists(dir + "/old-49"));
  EXPECT_TRUE(FileExists(dir + "/old-47"));
}

TEST(Archive, FinishPrunesAtMostOncePerInterval) {
  Fixture f;
  std::string dir = f.store.dir();
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  int n = 0;
  // 200h is beyond the default retention of 120h, so such a file goes at the next prune that
  // actually runs.
  auto add_old = [&] {
    std::string path = dir + "/old-" + std::to_string(++n);
    EXPECT_TRUE(WriteFile(path, "x").ok());
    EXPECT_TRUE(f.db->Run("INSERT INTO inbound_archive (filename, received_at, storage_path) "
                          "VALUES ('old.pkt', ?, ?)",
                          FormatTimestamp(f.clock.Now() - 200h), path)
                    .ok());
    return path;
  };
  std::string first = add_old();
  f.Archive("a.pkt", "a", "ok", "");
  EXPECT_FALSE(FileExists(first));  // the first file of a run prunes

  std::string second = add_old();
  // This makes 59 seconds since the prune after a.pkt, one too few. A skipped prune does not
  // restart the wait, so one more second gives exactly 60, which is enough for c.pkt to prune.
  f.clock.Advance(kPruneInterval - 1s);
  f.Archive("b.pkt", "b", "ok", "");
  EXPECT_TRUE(FileExists(second));  // too soon after the last prune
  f.clock.Advance(1s);
  f.Archive("c.pkt", "c", "ok", "");
  EXPECT_FALSE(FileExists(second));
}

TEST(Archive, CapturesKeptFromManyThreadsAtOnce) {
  // Their directory syncs are shared; every one still ends kept and listed.
  Fixture f;
  constexpr int kThreads = 8, kEach = 5;
  std::mutex mu;
  std::vector<std::int64_t> ids;
  {
    // The threads join when this block ends, so ids is complete and can be read without the lock
    // afterwards.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // The clock is not advanced, so the stamps are equal and the thread and file numbers
          // keep the paths apart.
          auto cap = f.store.Begin("2:5020/1", "h", Sprintf("t%d-%d.pkt", t, i));
          ASSERT_TRUE(cap.ok()) << cap.error().Text();
          (*cap)->Write("bytes");
          auto id = (*cap)->Keep();
          ASSERT_TRUE(id.ok()) << id.error().Text();
          std::lock_guard lock(mu);
          ids.push_back(*id);
        }
      });
    }
  }
  // unique drops only neighbouring duplicates, hence the sort. All 40 ids remaining means no two
  // captures were given the same spool row.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), kThreads * kEach);
  auto listed = f.store.Unfinished();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& s : *listed) EXPECT_EQ(testing::ReadAll(s.StoragePath), "bytes") << s.Filename;
}

TEST(Archive, AKeptFileAndItsRowSurviveAPowerCutRightAfterKeep) {
  // Keep returns just before the peer is told the file arrived; a power cut
  // then must not lose the row, or the next start would take the copy for
  // one cut short and delete it.
  testing::TempDir tmp;
  const std::string db_path = tmp.Join("data/q.sqlite");
  {
    testing::PowerCut power;
    {
      auto db = db::Open(db_path);
      ASSERT_TRUE(db.ok()) << db.error().Text();
      ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());  // all on disk so far
      Store store(**db, Store::DirFor(db_path));
      auto cap = store.Begin("2:5020/1", "peer:1", "0000ABCD.PKT");
      ASSERT_TRUE(cap.ok()) << cap.error().Text();
      (*cap)->Write("packet bytes");
      ASSERT_TRUE((*cap)->Keep().ok());
      // An ordinary commit after it is not on disk yet when the power goes.
      ASSERT_TRUE((*db)
                      ->Run("INSERT INTO inbound_spool (filename, uplink_address, uplink_host, "
                            "storage_path) VALUES ('LATER.PKT', 'a', 'h', 'p')")
                      .ok());
      // The cut must come before Close: SQLite checkpoints the log when the last connection
      // closes, which could otherwise put LATER.PKT on disk.
      power.Cut();
      (*db)->Close();
    }
    ASSERT_TRUE(power.Restore().ok());
  }
  auto db = db::Open(db_path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  Store store(**db, Store::DirFor(db_path));
  auto listed = store.Unfinished();
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // One row, not two: the loss of LATER.PKT shows that the cut really drops unsynced commits, so
  // the kept row is here thanks to the sync in Keep.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Filename, "0000ABCD.PKT");
  EXPECT_EQ(testing::ReadAll((*listed)[0].StoragePath), "packet bytes");
  ASSERT_TRUE(store.RemoveStrays().ok());
  EXPECT_TRUE(FileExists((*listed)[0].StoragePath));
}

TEST(Archive, AttemptsAreCountedAndAFileGivenUpOnIsMovedAside) {
  Fixture f;
  auto cap = f.store.Begin("2:5020/1", "peer:1", "0000ABCD.MO0");
  ASSERT_TRUE(cap.ok());
  (*cap)->Write("bundle");
  auto id = (*cap)->Keep();
  ASSERT_TRUE(id.ok());
  // Copied out first because the reset destroys the capture. With no Finish before that, its row
  // stays on the unfinished list.
  const std::string copy = (*cap)->path();
  cap->reset();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(f.store.NoteAttempt(*id).ok());
  auto listed = f.store.Unfinished();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Attempts, 3);

  auto moved = f.store.MoveAside((*listed)[0], "tosser: gave up");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(*moved, PathJoin(f.store.dir(), "bad/" + PathBase(copy)));
  EXPECT_FALSE(FileExists(copy));
  EXPECT_EQ(testing::ReadAll(*moved), "bundle");
  EXPECT_TRUE(f.store.Unfinished()->empty());
  std::int64_t entry_id = 0;
  // MoveAside returns the new path and not the entry's id, so the newest row is taken.
  ASSERT_TRUE(f.db->QueryRow("SELECT MAX(id) FROM inbound_archive",
                             [&](const db::Row& r) { entry_id = r.Int(0); })
                  .ok());
  Entry e = *f.store.ByID(entry_id);
  EXPECT_EQ(e.Outcome, "error");
  EXPECT_EQ(e.Detail, "tosser: gave up");
  EXPECT_EQ(e.StoragePath, *moved);
  EXPECT_EQ(e.SizeBytes, 6);

  // The folder is no stray copy; a copy already gone is still recorded.
  ASSERT_TRUE(f.store.RemoveStrays().ok());
  EXPECT_TRUE(FileExists(*moved));
  // No file is made at this path. MoveAside must still take the row off the list, or a lost copy
  // would stay unfinished for good.
  Spooled gone{12345, "GONE.PKT", "2:5020/1", "peer:1", PathJoin(f.store.dir(), "1-GONE.PKT"), 3};
  ASSERT_TRUE(f.db->Run("INSERT INTO inbound_spool (id, filename, uplink_address, uplink_host, "
                        "storage_path, attempts) VALUES (12345, 'GONE.PKT', 'a', 'h', ?, 3)",
                        gone.StoragePath)
                  .ok());
  ASSERT_TRUE(f.store.MoveAside(gone, "tosser: gave up").ok());
  EXPECT_TRUE(f.store.Unfinished()->empty());
}

}  // namespace
}  // namespace quorvalis::archive
