/*
 * Runs the clean-up against a real SQLite file in a temporary directory and compares the returned
 * report with what is left in the tables and on disk. Rows are backdated against a fake clock, so
 * an age such as 31 days is exact and does not drift while a test runs. Several tests call Run
 * twice, first dry and then for real, because the dry run must leave the rows for the second one
 * to count and delete. The checkpoint tests hold the write-ahead log open from a second connection
 * and steer the retries through the wait hook in Deps. The schedule tests move the clock or the
 * settings between checks and read maintenance_runs to see whether a run took place.
 */
#include "maintenance/maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "archive/archive.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "binkplog/binkplog.h"
#include "file/file.h"
#include "message/message.h"
#include "testing/testing.h"

namespace quorvalis::maintenance {
namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

// A local wall-clock time on the host, as the nightly schedule sees it.
Clock::TimePoint LocalTime(int year, int month, int day, int hour, int minute) {
  // Builds the time in the host's own zone, because the schedule compares local hours and calendar
  // days; a fixed UTC value would make the expected hour depend on the machine.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving applies on that date. With 0, a
  // summer time such as 10 June 04:02 could come out an hour off in zones that shift their clocks.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Fresh database and stores for each test. The stores work on the one handle in db_, so rows
// written with plain SQL here are the ones the clean-up sees.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = tmp_.Join("data/q.sqlite");
    auto d = db::Open(db_path_);
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
    messages_ = std::make_unique<message::Store>(*db_);
    files_ = std::make_unique<file::Store>(*db_, tmp_.Join("files"));
    logs_ = std::make_unique<applog::Store>(*db_);
    log_ = std::make_unique<applog::Logger>(logs_.get(), "mailer");
    transcripts_ = std::make_unique<binkplog::Store>(*db_, tmp_.Join("t"), clock_);
    archive_ = std::make_unique<archive::Store>(*db_, tmp_.Join("a"), clock_);
    deps_.DB = db_.get();
    deps_.Messages = messages_.get();
    deps_.Files = files_.get();
    deps_.Logs = logs_.get();
    deps_.SessionLog = transcripts_.get();
    deps_.Archive = archive_.get();
    deps_.DBPath = db_path_;
    deps_.clock = &clock_;
    // This is the first user in an empty table, and the tests refer to it as id 1: as the author
    // of unsent messages, the recipient of netmail and the owner of a read mark.
    ASSERT_TRUE(db_->Run("INSERT INTO users (username, password_hash) VALUES ('jane', 'x')").ok());
  }

  // Gives the number of rows changed, or -1 when the statement failed, so a caller can also check
  // that an UPDATE hit exactly the row it meant.
  std::int64_t Exec(const std::string& sql) {
    auto n = db_->Run(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }
  std::int64_t Count(const std::string& sql) {
    // Starts at -1 so that a query which delivers no row cannot pass for a count of zero.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }
  // A keep_days or keep_max of 0 means the area sets no limit of its own and the global setting
  // applies.
  std::int64_t MessageArea(const std::string& tag, bool hidden, int keep_days, int keep_max) {
    auto id = db_->Insert(
        "INSERT INTO message_areas (tag, name, hidden, keep_days, keep_max) VALUES (?, ?, ?, ?, ?)",
        tag, tag, hidden ? 1 : 0, keep_days, keep_max);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // A received message (no local author) posted `age` ago.
  std::int64_t Message(std::int64_t area, std::chrono::nanoseconds age, bool local_unsent = false) {
    // Leaving the author null marks the message as received. With local_unsent it gets author 1
    // and no other column is set, which is enough for the clean-up to treat it as still waiting to
    // go out.
    auto id = db_->Insert(
        "INSERT INTO messages (area_id, from_user_id, subject, body, posted_at) "
        "VALUES (?, ?, 's', 'b', ?)",
        area, local_unsent ? std::optional<std::int64_t>(1) : std::nullopt,
        FormatTimestamp(clock_.Now() - std::chrono::duration_cast<std::chrono::seconds>(age)));
    EXPECT_TRUE(id.ok());
    return *id;
  }
  bool MessageExists(std::int64_t id) {
    return Count(Sprintf("SELECT COUNT(*) FROM messages WHERE id = %d", id)) == 1;
  }

  // Members are destroyed in reverse order, so the logger goes before its store, the stores before
  // the database handle, and the directory with the files last. Keep that order when adding
  // members, since the raw pointers handed around here own nothing.
  testing::TempDir tmp_;
  testing::FakeClock clock_{LocalTime(2026, 6, 10, 4, 2)};
  std::string db_path_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<message::Store> messages_;
  std::unique_ptr<file::Store> files_;
  std::unique_ptr<applog::Store> logs_;
  std::unique_ptr<applog::Logger> log_;
  std::unique_ptr<binkplog::Store> transcripts_;
  std::unique_ptr<archive::Store> archive_;
  Deps deps_;
};

// Each area isolates one rule, and the tags begin with a to f so that the order of the per-area
// counts is predictable.
TEST_F(Maintenance, MessagesByAgeAndCountNeverYoungOrUnsent) {
  std::int64_t normal = MessageArea("a-normal", false, 0, 0);
  std::int64_t hidden = MessageArea("b-hidden", true, 0, 0);
  std::int64_t capped = MessageArea("c-capped", false, 0, 100);
  std::int64_t young = MessageArea("d-young", false, 0, 100);
  std::int64_t own = MessageArea("e-own-days", false, 3, 0);

  // Past the 14-day floor but within the default age limit, so it stays; the 400-day message
  // beside it is beyond that limit.
  std::int64_t stays20 = Message(normal, kDay * 20);
  std::int64_t goes400 = Message(normal, kDay * 400);
  // Far older than the 400-day message that goes, so being unsent is the one thing that keeps it.
  std::int64_t unsent = Message(normal, kDay * 900, /*local_unsent=*/true);
  std::int64_t hidden31 = Message(hidden, kDay * 31);
  std::int64_t hidden29 = Message(hidden, kDay * 29);
  std::vector<std::int64_t> capped_ids;
  // With a cap of 100, the 50 oldest of these 150 are surplus, and at 20 days they are old enough
  // to be deleted.
  for (int i = 0; i < 150; i++) capped_ids.push_back(Message(capped, kDay * 20));
  // Also 50 over the cap, but at 13 days all are under the floor, so the area stays above its cap.
  for (int i = 0; i < 150; i++) Message(young, kDay * 13);
  // The area's own limit still respects the 14-day floor.
  std::int64_t own10 = Message(own, kDay * 10);
  // The area asks for 3 days, yet the floor raises that to 14: the 10-day message stays and this
  // one goes.
  std::int64_t own15 = Message(own, kDay * 15);
  // A caller's read mark goes with its message.
  ASSERT_TRUE(messages_->MarkMessageRead(1, goes400).ok());

  config::MaintenanceConfig m;
  m.vacuum = false;
  Report dry = maintenance::Run(Context(), deps_, m, true);
  EXPECT_TRUE(dry.Errors.empty()) << Join(dry.Errors, "; ");
  // One from a-normal, one from b-hidden, 50 from c-capped and one from e-own-days.
  EXPECT_EQ(dry.Messages, 1 + 1 + 50 + 1);
  // The dry run counted 53 but removed nothing: 3 normal, 2 hidden, 150 capped, 150 young and 2
  // own messages are still there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2 + 1 + 2 + 150 + 150 + 2);

  Report r = maintenance::Run(Context(), deps_, m, false);
  EXPECT_TRUE(r.Errors.empty()) << Join(r.Errors, "; ");
  EXPECT_EQ(r.Messages, 53);
  // Five areas exist but four are listed: d-young lost nothing and so has no entry.
  ASSERT_EQ(r.MessageAreas.size(), 4u);
  std::vector<std::string> areas;
  for (const auto& a : r.MessageAreas) areas.push_back(Sprintf("%s=%d", a.tag, a.count));
  EXPECT_EQ(areas,
            (std::vector<std::string>{"a-normal=1", "b-hidden=1", "c-capped=50", "e-own-days=1"}));
  EXPECT_TRUE(MessageExists(stays20));
  EXPECT_FALSE(MessageExists(goes400));
  EXPECT_TRUE(MessageExists(unsent));
  EXPECT_FALSE(MessageExists(hidden31));
  EXPECT_TRUE(MessageExists(hidden29));
  EXPECT_TRUE(MessageExists(own10));
  EXPECT_FALSE(MessageExists(own15));
  // The newest 100 by id are the ones kept.
  for (size_t i = 0; i < capped_ids.size(); i++) {
    // All 150 share one posting time because the clock stands still, so age cannot separate them.
    // Indexes 0 to 49 were inserted first, have the lower ids and go.
    EXPECT_EQ(MessageExists(capped_ids[i]), i >= 50) << i;
  }
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM messages WHERE area_id = %d", young)), 150);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_reads"), 0);

  // A global count cap applies where the area sets none; more messages than
  // one delete batch go in several batches.
  std::int64_t busy = MessageArea("f-busy", false, 0, 0);
  // 500 * 2 + 7 makes 1007 messages. With 5 kept, 1002 must go, which takes at least three batches
  // of up to 500 and shows that the loop goes on after a full batch and handles a short last one.
  for (int i = 0; i < kDeleteBatch * 2 + 7; i++) Message(busy, kDay * 15);
  m.message_keep_max = 5;
  Report again = maintenance::Run(Context(), deps_, m, false);
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM messages WHERE area_id = %d", busy)), 5);
  EXPECT_EQ(again.MessageAreas.back().count, kDeleteBatch * 2 + 2);
}

TEST_F(Maintenance, FilesGoFromDiskAndTableTogether) {
  auto old_area = files_->CreateArea("OLDIES", "Oldies", "", "", 0, 0);
  auto keep_area = files_->CreateArea("KEEP", "Keep", "", "", 0, 0);
  ASSERT_TRUE(old_area.ok() && keep_area.ok());
  ASSERT_EQ(Exec(Sprintf("UPDATE file_areas SET keep_days = 10 WHERE id = %d", old_area->ID)), 1);
  // Stores a file through the normal receive path, so that bytes and row both exist, then moves
  // uploaded_at back by the given number of days. The returned copy keeps the storage path for
  // checks after the row is gone.
  auto put = [&](std::int64_t area, const std::string& name, const std::string& data, int days) {
    std::istringstream in(data);
    auto f = files_->Receive(area, "2:1/1", name, "", in);
    EXPECT_TRUE(f.ok());
    Exec(Sprintf("UPDATE files SET uploaded_at = '%s' WHERE id = %d",
                 FormatTimestamp(clock_.Now() - kDay * days), f->first.ID));
    return f->first;
  };
  // The area keeps files for 10 days, so 11 and 30 days are too old and 9 is not. The sizes 1000
  // and 24 add up to the 1024 bytes expected in the report.
  file::File old1 = put(old_area->ID, "OLD1.ZIP", std::string(1000, 'x'), 11);
  file::File old2 = put(old_area->ID, "OLD2.ZIP", std::string(24, 'y'), 30);
  file::File fresh = put(old_area->ID, "NEW.ZIP", "z", 9);
  file::File ancient = put(keep_area->ID, "ANCIENT.ZIP", "a", 5000);

  config::MaintenanceConfig m;
  m.vacuum = false;
  Report dry = maintenance::Run(Context(), deps_, m, true);
  EXPECT_EQ(dry.Files, 2);
  EXPECT_EQ(dry.FileBytes, 1024);
  EXPECT_TRUE(FileExists(old1.StoragePath));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 4);

  Report r = maintenance::Run(Context(), deps_, m, false);
  EXPECT_TRUE(r.Errors.empty()) << Join(r.Errors, "; ");
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.FileBytes, 1024);
  for (const file::File& f : {old1, old2}) {
    EXPECT_FALSE(FileExists(f.StoragePath)) << f.Filename;
    EXPECT_FALSE(files_->FileByID(f.ID).ok()) << f.Filename;
  }
  // file_keep_days 0 and no area limit: kept for ever.
  for (const file::File& f : {fresh, ancient}) {
    EXPECT_TRUE(FileExists(f.StoragePath)) << f.Filename;
    EXPECT_TRUE(files_->FileByID(f.ID).ok()) << f.Filename;
  }
  // With a global limit the other area's old file goes as well.
  m.file_keep_days = 365;
  // Now the 5000-day file exceeds 365 days. The 9-day file is still inside its own area's 10 days,
  // so the count is exactly 1.
  EXPECT_EQ(maintenance::Run(Context(), deps_, m, false).Files, 1);
  EXPECT_FALSE(FileExists(ancient.StoragePath));
}

TEST_F(Maintenance, ReadNetmailLogsTranscriptsAndArchive) {
  // A queued outbound message has a network address and no local recipient; the others belong to
  // user 1. Just one of the four rows is read, past 30 days and not waiting to be sent.
  auto netmail = [&](int days, bool read, bool queued_outbound) {
    auto id = db_->Insert(
        "INSERT INTO netmail_messages (to_user_id, to_name, to_address, subject, body, posted_at, "
        "read_at) VALUES (?, 'x', ?, 's', 'b', ?, ?)",
        queued_outbound ? std::nullopt : std::optional<std::int64_t>(1),
        std::string(queued_outbound ? "2:5020/1" : ""), FormatTimestamp(clock_.Now() - kDay * days),
        read ? std::optional<std::string>(FormatTimestamp(clock_.Now())) : std::nullopt);
    EXPECT_TRUE(id.ok());
    return *id;
  };
  netmail(31, true, false);  // goes
  netmail(29, true, false);
  netmail(90, false, false);  // unread
  netmail(90, true, true);    // still waiting to be sent
  for (int i = 0; i < 30; i++) {
    Exec("INSERT INTO logs (source, level, message) VALUES ('bbs', 'info', 'x')");
  }
  // One set of ages serves two limits: with 5 days for transcripts, 6 and 10 are too old, while
  // with 7 days for the archive only 10 is.
  for (int days : {1, 6, 10}) {
    std::string path = tmp_.Join(Sprintf("t%d.txt", days));
    ASSERT_TRUE(WriteFile(path, "x").ok());
    ASSERT_TRUE(db_->Run("INSERT INTO binkp_sessions (direction, started_at, storage_path) "
                         "VALUES ('outbound', ?, ?)",
                         FormatTimestamp(clock_.Now() - kDay * days), path)
                    .ok());
    // The .pkt file named here is never written, so the run also has to drop an archive row whose
    // file is absent without noting an error.
    ASSERT_TRUE(db_->Run("INSERT INTO inbound_archive (filename, received_at, storage_path) "
                         "VALUES ('x.pkt', ?, ?)",
                         FormatTimestamp(clock_.Now() - kDay * days - hours(1)), path + ".pkt")
                    .ok());
  }

  config::MaintenanceConfig m;
  m.vacuum = false;
  m.netmail_keep_days = 30;
  m.log_keep_rows = 10;
  m.transcript_keep_days = 5;
  m.archive_keep_days = 7;
  Report dry = maintenance::Run(Context(), deps_, m, true);
  Report r = maintenance::Run(Context(), deps_, m, false);
  // Both reports must agree: the dry run has to predict what the real one deletes, for example 30
  // log rows less the 10 kept gives 20 in each.
  for (const Report* rep : {&dry, &r}) {
    EXPECT_TRUE(rep->Errors.empty()) << Join(rep->Errors, "; ");
    EXPECT_EQ(rep->Netmail, 1);
    EXPECT_EQ(rep->Logs, 20);
    EXPECT_EQ(rep->Transcripts, 2);
    EXPECT_EQ(rep->Archive, 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM netmail_messages"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binkp_sessions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_archive"), 2);
  EXPECT_TRUE(FileExists(tmp_.Join("t1.txt")));
  EXPECT_FALSE(FileExists(tmp_.Join("t6.txt")));
}

TEST_F(Maintenance, ReportIsStoredWithEmptyListsAndSummarised) {
  config::MaintenanceConfig m;
  Report r = maintenance::Run(Context(), deps_, m, false);
  EXPECT_TRUE(r.Errors.empty()) << Join(r.Errors, "; ");
  EXPECT_GT(r.DBBytesBefore, 0);
  EXPECT_GT(r.DBBytesAfter, 0);
  EXPECT_EQ(r.WALBytes, 0);  // emptied
  ASSERT_TRUE(Save(*db_, r).ok());

  std::string text;
  std::int64_t ran_at = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT ran_at, report FROM maintenance_runs",
                            [&](const db::Row& row) {
                              ran_at = row.Int(0);
                              text = row.Text(1);
                            })
                  .ok());
  // Save gets no clock, so the time has to come from the report. It is stored in milliseconds and
  // equals the fake clock, which has not moved since the run.
  EXPECT_EQ(ran_at, Clock::UnixMillis(clock_.Now()));
  auto j = nlohmann::json::parse(text);
  // An empty list must be written as an empty array; null or an absent key would fail here, since
  // is_array is false for both.
  EXPECT_TRUE(j["message_areas"].is_array());
  EXPECT_TRUE(j["message_areas"].empty());
  EXPECT_TRUE(j["errors"].is_array());
  EXPECT_TRUE(j["errors"].empty());
  EXPECT_EQ(j["dry_run"], false);
  EXPECT_EQ(j["started_at"], FormatRFC3339(clock_.Now()));
  for (const char* key :
       {"seconds", "messages", "files", "file_bytes", "netmail", "logs", "transcripts", "archive",
        "db_bytes_before", "db_bytes_after", "wal_bytes", "vacuumed"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }

  Report s;
  s.Messages = 3;
  s.Files = 2;
  // One and a half times 1048576 bytes, which the summary prints as 1.5 MB.
  s.FileBytes = 3 * 1048576 / 2;
  s.Netmail = 1;
  s.Logs = 40;
  s.Transcripts = 5;
  s.Archive = 6;
  // The database sizes are still zero in this report, so the line ends after the counts with no
  // database part.
  EXPECT_EQ(s.Summary(),
            "3 message(s), 2 file(s) (1.5 MB), 1 netmail, 40 log entries, 5 transcript(s), 6 "
            "archived file(s)");
  s.DBBytesBefore = 10 * 1048576;
  s.DBBytesAfter = 8 * 1048576;
  s.WALBytes = 0;
  s.Vacuumed = true;
  // The counts contain no semicolon, so the text from the first one onwards is just the database
  // part.
  EXPECT_EQ(s.Summary().substr(s.Summary().find(';')),
            "; database 10.0 -> 8.0 MB (compacted), WAL 0.0 MB");
}

// The zone is process-wide state, so it is unset again at the end; otherwise later calls of
// LocalTime would work in the zone chosen here.
TEST(FormatRFC3339, FractionWithoutTrailingZeros) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The last three digits are 120 milliseconds, which must print as .12 with the trailing zero
  // dropped; the whole second below prints no fraction and no point.
  Clock::TimePoint t{std::chrono::milliseconds(1765432100120)};
  EXPECT_EQ(FormatRFC3339(t), "2025-12-11T05:48:20.12Z");
  EXPECT_EQ(FormatRFC3339(Clock::TimePoint(std::chrono::seconds(1765432100))),
            "2025-12-11T05:48:20Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX zone strings count westwards, so CET-1 lies one hour ahead of UTC and 05:48 becomes
  // 06:48 with the offset +01:00.
  EXPECT_EQ(FormatRFC3339(t), "2025-12-11T06:48:20.12+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Maintenance, CompactsOnlyWhenATenthIsFreeAndAlwaysEmptiesTheLog) {
  config::MaintenanceConfig m;
  std::int64_t area = MessageArea("big", false, 20, 0);
  // The first 40 messages are 30 days old and exceed the area's 20 days; the other 360 are 15 days
  // old and stay for the second run. The large bodies make the messages fill most of the file.
  for (int i = 0; i < 400; i++) {
    ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, subject, body, posted_at) VALUES (?, 's', "
                         "?, ?)",
                         area, std::string(3000, 'x'),
                         FormatTimestamp(clock_.Now() - kDay * (i < 40 ? 30 : 15)))
                    .ok());
  }
  // A tenth of the pages freed is below the threshold once the rest of the
  // file is counted: no rebuild, but the log is emptied.
  Report small = maintenance::Run(Context(), deps_, m, false);
  EXPECT_EQ(small.Messages, 40);
  EXPECT_FALSE(small.Vacuumed);
  EXPECT_EQ(small.WALBytes, 0);
  EXPECT_TRUE(small.Errors.empty()) << Join(small.Errors, "; ");
  // The freed pages stay in the file for reuse, which shows that the deletion took place without
  // compaction.
  EXPECT_GT(Count("PRAGMA freelist_count"), 0);

  Exec("UPDATE message_areas SET keep_days = 14");  // the rest is past 14 days
  Report big = maintenance::Run(Context(), deps_, m, false);
  // At 15 days the remaining 360 exceed the new limit of 14, so nearly the whole file becomes free
  // and the threshold is clearly passed.
  EXPECT_EQ(big.Messages, 360);
  EXPECT_TRUE(big.Vacuumed);
  EXPECT_EQ(Count("PRAGMA freelist_count"), 0);
  EXPECT_LT(big.DBBytesAfter, big.DBBytesBefore / 2);
  EXPECT_TRUE(big.Errors.empty()) << Join(big.Errors, "; ");
}

TEST(Compaction, AnOlderFileIsRebuiltOnceAndThenGivesPagesBackInSteps) {
  testing::TempDir tmp;
  std::string path = tmp.Join("old.sqlite");
  {
    // A file made before free pages were kept for stepwise compaction.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Creating a table writes the file header and with it the auto_vacuum mode. From then on
    // SQLite needs a full VACUUM to switch from 0 to another mode.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE filler (x BLOB)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto d = db::Open(path);
  ASSERT_TRUE(d.ok());
  db::Database& db = **d;
  // Reads how SQLite treats free pages: 0 keeps them in the file until a full VACUUM, 2 is
  // incremental and lets them be released in steps.
  auto mode = [&] {
    std::int64_t v = -1;
    EXPECT_TRUE(db.QueryRow("PRAGMA auto_vacuum", [&](const db::Row& r) { v = r.Int(0); }).ok());
    return v;
  };
  // Opening the file through db::Open must not have changed the mode, or the first round would not
  // exercise the rebuild.
  ASSERT_EQ(mode(), 0);
  Deps deps;
  // Only the handle and the path are filled in, and the run must still finish without errors when
  // the message, file and other stores are left out.
  deps.DB = &db;
  deps.DBPath = path;
  config::MaintenanceConfig m;
  // The first round starts in mode 0 and needs the full rebuild; the second starts in mode 2. Both
  // fill the file with 200 blobs of 4000 bytes and delete them, so far more than a tenth is free
  // each time.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(db.Run("INSERT INTO filler VALUES (zeroblob(4000))").ok());
    }
    ASSERT_TRUE(db.Run("DELETE FROM filler").ok());
    Report r = maintenance::Run(Context(), deps, m, false);
    EXPECT_TRUE(r.Errors.empty()) << Join(r.Errors, "; ");
    EXPECT_TRUE(r.Vacuumed) << round;
    std::int64_t free_pages = -1;
    EXPECT_TRUE(db.QueryRow("PRAGMA freelist_count", [&](const db::Row& row) {
                    free_pages = row.Int(0);
                  }).ok());
    EXPECT_EQ(free_pages, 0) << round;
    EXPECT_EQ(mode(), 2) << round;  // switched by the first rebuild
  }
}

// A second connection, as the bbs daemon would hold, reading inside a
// transaction while the checkpoint runs.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // BEGIN alone takes no lock in SQLite; the SELECT starts the read snapshot. While that
    // snapshot is open, the write-ahead log cannot be truncated.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT COUNT(*) FROM messages;", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // May be called more than once: the pointer is cleared after closing, so the destructor does
  // nothing when a test has already ended the reader.
  void End() {
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  ~Reader() { End(); }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(Maintenance, CheckpointRetriesWhileAnotherConnectionReads) {
  config::MaintenanceConfig m;
  m.vacuum = true;
  Exec("INSERT INTO logs (source, level, message) VALUES ('bbs', 'info', 'x')");
  Reader reader(db_path_);
  // Written after the reader's snapshot began, so the log holds a change newer than what the
  // reader sees and the checkpoint finds it busy.
  Exec("INSERT INTO logs (source, level, message) VALUES ('bbs', 'info', 'y')");

  int pauses = 0;
  // Takes the place of the real pause, so no time passes, and returning true tells the run to try
  // again. It also serves as the point at which the reader can be released between two attempts.
  deps_.wait = [&](const Context&, std::chrono::nanoseconds pause) {
    EXPECT_EQ(pause, checkpointPause);
    if (++pauses == 2) reader.End();
    return true;
  };
  Report r = maintenance::Run(Context(), deps_, m, false);
  EXPECT_TRUE(r.Errors.empty()) << Join(r.Errors, "; ");
  EXPECT_EQ(pauses, 2);  // busy twice, emptied at the third attempt
  EXPECT_EQ(r.WALBytes, 0);
}

TEST_F(Maintenance, CheckpointGivesUpAfterItsTriesOrWhenStopped) {
  config::MaintenanceConfig m;
  Reader reader(db_path_);
  Exec("INSERT INTO logs (source, level, message) VALUES ('bbs', 'info', 'y')");
  int pauses = 0;
  deps_.wait = [&](const Context&, std::chrono::nanoseconds) {
    pauses++;
    return true;
  };
  Report r = maintenance::Run(Context(), deps_, m, false);
  // Pauses fall between attempts, so 30 tries make 29 pauses and there is none after the last.
  EXPECT_EQ(pauses, checkpointTries - 1);
  EXPECT_EQ(r.Errors, (std::vector<std::string>{
                          "compacting the database: the WAL could not be emptied: the database "
                          "stayed busy"}));

  Context stopped = Context().WithCancel();
  stopped.Cancel();
  // Uses the context's own wait, so that the cancelled context is what ends the retries. The
  // reader is still open, which means the log could not be emptied in any case.
  deps_.wait = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.Wait(d); };
  Report cancelled = maintenance::Run(stopped, deps_, m, false);
  ASSERT_EQ(cancelled.Errors.size(), 1u);
  // The compaction step is named as the one that failed, but the text about the log staying busy
  // must be absent: being stopped is reported differently from running out of tries.
  EXPECT_EQ(cancelled.Errors[0].rfind("compacting the database: ", 0), 0u);
  EXPECT_EQ(cancelled.Errors[0].find("WAL could not"), std::string::npos);
}

TEST_F(Maintenance, NightlyRunsOnceInTheConfiguredLocalHour) {
  std::int64_t area = MessageArea("old", false, 0, 0);
  config::MaintenanceConfig m;
  m.enabled = false;
  m.hour = 23;
  m.log_keep_rows = 7;
  int asked = 0;
  // Captures m by reference, so changes made between checks reach the next one, just as a re-read
  // configuration would.
  SettingsSource settings = [&] {
    asked++;
    return m;
  };
  auto runs = [&] { return Count("SELECT COUNT(*) FROM maintenance_runs"); };

  Message(area, kDay * 500);
  clock_.Set(LocalTime(2026, 6, 10, 23, 1));
  EXPECT_FALSE(NightlyCheck(Context(), settings, *log_, deps_));  // disabled
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(logs_->MaxRows(), 7);  // limits follow the settings at every check

  m.enabled = true;
  clock_.Set(LocalTime(2026, 6, 10, 22, 59));
  // One minute before the configured hour nothing runs; at 23:00 exactly it does.
  EXPECT_FALSE(NightlyCheck(Context(), settings, *log_, deps_));
  clock_.Set(LocalTime(2026, 6, 10, 23, 0));
  EXPECT_TRUE(NightlyCheck(Context(), settings, *log_, deps_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  clock_.Set(LocalTime(2026, 6, 10, 23, 5));
  EXPECT_FALSE(NightlyCheck(Context(), settings, *log_, deps_));  // already ran today
  EXPECT_EQ(runs(), 1);
  // The run was recorded at 23:00, yet asking about 01:00 on that day is true, because the
  // calendar day is compared and not the elapsed time. Midnight of the next day and 23:59 of the
  // day before are both false.
  auto ran = RanOn(*db_, LocalTime(2026, 6, 10, 1, 0));
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_FALSE(*RanOn(*db_, LocalTime(2026, 6, 11, 0, 0)));
  EXPECT_FALSE(*RanOn(*db_, LocalTime(2026, 6, 9, 23, 59)));

  clock_.Set(LocalTime(2026, 6, 11, 23, 3));
  EXPECT_TRUE(NightlyCheck(Context(), settings, *log_, deps_));
  EXPECT_EQ(runs(), 2);
  // Five checks made five calls, including those that did not run because the schedule was
  // disabled, too early or already done.
  EXPECT_EQ(asked, 5);  // once per check

  std::vector<std::string> lines;
  ASSERT_TRUE(db_->Query("SELECT level, message FROM logs WHERE message LIKE 'maintenance:%' "
                         "ORDER BY id",
                         [&](const db::Row& r) { lines.push_back(r.Text(0) + " " + r.Text(1)); })
                  .ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].rfind("info maintenance: deleted 1 message(s), 0 file(s) (0.0 MB), 0 netmail, ", 0),
      0u)
      << lines[0];
}

TEST_F(Maintenance, NightlyLoopChecksAtOnceAndStopsWithItsContext) {
  config::MaintenanceConfig m;
  m.enabled = true;
  m.hour = 4;  // the fixture's clock stands at 04:02 local time
  Context ctx = Context().WithCancel();
  // Atomic because the loop's thread increments it while this thread may read it.
  std::atomic<int> asked{0};
  std::thread loop([&] {
    Nightly(
        ctx,
        [&] {
          asked++;
          return m;
        },
        *log_, deps_);
  });
  EXPECT_TRUE(
      testing::WaitFor([&] { return Count("SELECT COUNT(*) FROM maintenance_runs") == 1; }));
  // The loop ends with its context, so it must be cancelled before the join or the join would not
  // return. Cancelling also cuts short the five-minute wait.
  ctx.Cancel();
  loop.join();
  // One call shows that the first check came without a wait and that cancelling did not trigger
  // another.
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace quorvalis::maintenance
