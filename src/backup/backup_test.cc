/*
 * Checks rotation on a hand-written list of stamps, and making, restoring and scheduling backups
 * on real databases and files in a temporary directory. The fixture sets up a small live board; a
 * test archives it, then restores into an empty place and over the board itself, telling old data
 * from new by row count. Times are fixed and passed in as options or through a fake clock, so
 * archive names and kept-aside names can be compared exactly. The schedule test depends on the
 * order of its steps, as each check builds on the archives and failures left by those before.
 */
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/local_time.h"
#include "kit/zip/zip.h"
#include "testing/testing.h"

namespace quorvalis::backup {
namespace {

using testing::TempDir;

// Built in the host's zone because archive stamps are local time: the stamps spelled out in the
// tests then hold in whatever zone they run.
Clock::TimePoint Local(int y, int mo, int d, int h, int mi = 0) {
  return FromCivil(cctz::civil_second(y, mo, d, h, mi, 0), Zone::Local());
}

// Returns the stamps, not the name field, and keeps the order, so comparisons check the order too.
std::vector<std::string> Names(const std::vector<Archive>& archives) {
  std::vector<std::string> out;
  for (const Archive& a : archives) out.push_back(a.stamp);
  return out;
}

TEST(Expired, KeepsNewestOfLatestDaysAndWeeks) {
  // Newest first. 2026-12-14 is a Monday.
  std::vector<Archive> all;
  for (const char* s : {"20261218-0300", "20261217-2200", "20261217-0300", "20261216-0300",
                        "20261213-0300", "20261207-0300", "20261130-0300"}) {
    all.push_back({"", "", std::string(s) + "00", 0});
  }
  struct Case {
    int daily, weekly;
    std::vector<std::string> removed;
  };
  // The counts overlap rather than add up: with one day and two weeks, the archive of the 18th is
  // the newest of both its day and its week, so only it and the 13th stay and five of the seven
  // go.
  for (const Case& c : std::vector<Case>{
           // Two days: the 18th and the later one of the 17th.
           {2, 0, {"20261217-030000", "20261216-030000", "20261213-030000", "20261207-030000",
                   "20261130-030000"}},
           // Three weeks: the 18th (this week), the 13th (Sunday ends the week
           // before), the 30th of November.
           {0, 3, {"20261217-220000", "20261217-030000", "20261216-030000", "20261207-030000"}},
           {1, 2, {"20261217-220000", "20261217-030000", "20261216-030000", "20261207-030000",
                   "20261130-030000"}},
           {0, 0, {}},
       }) {
    EXPECT_EQ(Names(Expired(all, c.daily, c.weekly)), c.removed)
        << "daily " << c.daily << " weekly " << c.weekly;
  }
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(tmp_.Join("live/q.sqlite"));
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
    ASSERT_TRUE(db_->Exec("CREATE TABLE probe (x TEXT)").ok());
    for (const char* x : {"one", "two", "three"}) {
      ASSERT_TRUE(db_->Run("INSERT INTO probe (x) VALUES (?)", std::string(x)).ok());
    }
    ASSERT_TRUE(MkdirAll(tmp_.Join("live/files/GENERAL"), 0755).ok());
    ASSERT_TRUE(WriteFile(tmp_.Join("live/files/GENERAL/game.zip"), "zipped game").ok());
    ASSERT_TRUE(WriteFile(tmp_.Join("outside"), "not the board's").ok());
    // The link leads out of the file directory; a backup that followed it would count two files
    // instead of one.
    ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), tmp_.Join("live/files/GENERAL/link").c_str()),
              0);
  }
  Options Opts(Clock::TimePoint now) {
    Options o;
    o.db = db_.get();
    o.dir = tmp_.Join("backups");
    o.include_files = true;
    o.files_dir = tmp_.Join("live/files");
    o.now = now;
    return o;
  }
  // Gives -1 when the database cannot be opened or queried, which no real row count can match.
  std::int64_t Count(const std::string& path) {
    auto d = db::Open(path);
    std::int64_t n = -1;
    if (d.ok()) (void)(*d)->QueryRow("SELECT COUNT(*) FROM probe", [&](const db::Row& r) {
      n = r.Int(0);
    });
    return n;
  }

  // Declared before the database handle, so the handle is destroyed first, while its directory
  // object still exists.
  TempDir tmp_;
  std::unique_ptr<db::Database> db_;
};

TEST_F(BackupTest, MakeThenRestoreIntoAFreshPlaceAndOverAnOldOne) {
  auto made = Make(Opts(Local(2026, 12, 18, 3, 1)));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->path, tmp_.Join("backups/quorvalis-backup-20261218-030100.zip"));
  EXPECT_EQ(made->files, 1);  // the link is not followed
  auto listed = List(tmp_.Join("backups"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].bytes, made->bytes);
  EXPECT_EQ(std::filesystem::status(made->path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A fresh machine: nothing there yet.
  RestoreOptions r{made->path, tmp_.Join("new/data/q.sqlite"), tmp_.Join("new/files"),
                   Local(2026, 12, 19, 10)};
  auto restored = Restore(r);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ(restored->kept_db, "");
  EXPECT_EQ(restored->files, 1);
  EXPECT_EQ(Count(r.db_path), 3);
  EXPECT_EQ(ReadFile(tmp_.Join("new/files/GENERAL/game.zip")).value_or(""), "zipped game");

  // Over a board that has moved on: what was there is kept aside.
  ASSERT_TRUE(db_->Run("INSERT INTO probe (x) VALUES ('four')").ok());
  // Restore requires that the current database is not in use. The fourth row went in after the
  // archive was made, so 3 rows mean the archive's copy and 4 the one kept aside.
  db_->Close();
  r.db_path = tmp_.Join("live/q.sqlite");
  r.files_dir = tmp_.Join("live/files");
  restored = Restore(r);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ(restored->kept_db, tmp_.Join("live/q.sqlite.before-restore-20261219-100000"));
  EXPECT_EQ(restored->kept_files, tmp_.Join("live/files.before-restore-20261219-100000"));
  EXPECT_EQ(Count(r.db_path), 3);
  EXPECT_EQ(Count(restored->kept_db), 4);
  // The archive left the link out, so finding it here shows that the old directory itself was
  // kept.
  EXPECT_TRUE(FileExists(restored->kept_files + "/GENERAL/link"));
}

TEST_F(BackupTest, RestoreRefusesHostileOrDamagedArchives) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  std::string damaged = "SQLite format 3";
  // The text is 15 bytes long, so filler starts where SQLite's header needs a zero byte, and the
  // file is not a valid database.
  damaged.resize(8192, '\x5a');
  // In the first two cases the database entry is just "x", no database either, so the expected
  // message also shows that names are checked before the database is.
  for (const Case& c : std::vector<Case>{
           {"escape", {{"quorvalis.sqlite", "x"}, {"files/../../evil", "x"}}, "unsafe entry name"},
           {"absolute", {{"quorvalis.sqlite", "x"}, {"files//etc/evil", "x"}}, "unsafe entry"},
           {"no database", {{"files/A/a", "x"}}, "holds no quorvalis.sqlite"},
           {"damaged", {{"quorvalis.sqlite", damaged}}, "restore: "},
       }) {
    const std::string path = tmp_.Join(c.what + ".zip");
    auto w = zip::Writer::Create(path);
    ASSERT_TRUE(w.ok());
    for (const auto& [name, data] : c.entries) ASSERT_TRUE(w->Add(name, data).ok());
    ASSERT_TRUE(w->Finish().ok());
    auto restored = Restore({path, tmp_.Join("target/q.sqlite"), tmp_.Join("target/files"),
                             Local(2026, 12, 19, 10)});
    ASSERT_FALSE(restored.ok()) << c.what;
    EXPECT_NE(restored.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << restored.error().Text();
    EXPECT_FALSE(FileExists(tmp_.Join("target/q.sqlite"))) << c.what;
    // With "files/" taken off, "../../evil" counted from target/files lands here, at the top of
    // the temporary directory.
    EXPECT_FALSE(FileExists(tmp_.Join("evil"))) << c.what;
  }
}

TEST_F(BackupTest, ScheduleRunsOnceAtTheHourAndRetriesNextHourAfterAFailure) {
  testing::FakeClock clock(Local(2026, 12, 18, 2, 55));
  applog::Logger log(nullptr, "mailer");
  config::BackupConfig cfg;
  cfg.enabled = true;
  cfg.hour = 3;
  cfg.dir = tmp_.Join("blocked");
  // A regular file in the directory's place makes the run fail whatever rights the test has.
  ASSERT_TRUE(WriteFile(cfg.dir, "a file where the directory should be").ok());
  // The settings are captured by reference, so the later changes to cfg reach the schedule.
  Schedule schedule([&] { return cfg; }, *db_, tmp_.Join("live/files"), log, clock);

  EXPECT_FALSE(schedule.Check());  // 02:55: not yet
  clock.Set(Local(2026, 12, 18, 3, 0));
  EXPECT_FALSE(schedule.Check());  // fails
  cfg.dir = tmp_.Join("backups");
  clock.Set(Local(2026, 12, 18, 3, 5));
  // The directory is usable by now, so only the remembered failure of hour 3 holds the run back.
  EXPECT_FALSE(schedule.Check());  // the same hour: not again
  clock.Set(Local(2026, 12, 18, 4, 0));
  EXPECT_TRUE(schedule.Check());  // the next hour
  clock.Set(Local(2026, 12, 18, 5, 0));
  // The archive made at 04:00 counts for the whole day, though it was not made at the set hour.
  EXPECT_FALSE(schedule.Check());
  clock.Set(Local(2026, 12, 19, 3, 0));
  EXPECT_TRUE(schedule.Check());
  clock.Set(Local(2026, 12, 19, 3, 5));
  EXPECT_FALSE(schedule.Check());  // today's is there
  cfg.enabled = false;
  clock.Set(Local(2026, 12, 20, 3, 0));
  EXPECT_FALSE(schedule.Check());
  EXPECT_EQ(Names(*List(cfg.dir)), (std::vector<std::string>{"20261219-030000", "20261218-040000"}));
}

}  // namespace
}  // namespace quorvalis::backup
