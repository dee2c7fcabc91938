/*
 * Exercises transcripts against a real SQLite database and real files in a temporary directory.
 * The tests cover the line format and the stored row, the buffering of data lines, a directory
 * that cannot be created, a full BinkP session over loopback, and pruning by age. A fake clock
 * fixes file names and line stamps, while row times come from the real clock, so the two are
 * checked differently.
 */
#include "binkplog/binkplog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::binkplog {
namespace {

using ::testing::HasSubstr;

// Member order matters: the store holds references to the database and the clock, so it is built
// after them and destroyed before them.
struct Fixture {
  testing::TempDir tmp;
  std::unique_ptr<db::Database> db = std::move(*db::Open(tmp.Join("data/q.sqlite")));
  // The nanosecond count appears whole at the front of the transcript's file name, and its
  // fraction .123456789 shows up as .123 in each line.
  testing::FakeClock clock{Clock::TimePoint(std::chrono::nanoseconds(1702540000123456789LL))};
  Store store{*db, Store::DirFor(tmp.Join("data/q.sqlite")), clock};
};

// Begin gets an empty address, as for a caller who has not yet said who it is, which gives
// "unknown" in the file name. The address set later reaches only the row.
TEST(Transcript, InboundFromUnknownCaller) {
  Fixture f;
  EXPECT_EQ(f.store.dir(), f.tmp.Join("data/binkp-sessions"));
  auto rec = f.store.Begin("inbound", "", "127.0.0.1:40000");
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ((*rec)->path(),
            f.tmp.Join("data/binkp-sessions/1702540000123456789-inbound-unknown.txt"));
  (*rec)->RecordFrame("send", "M_NUL SYS Test");
  (*rec)->RecordFrame("recv", "M_PWD ***");
  (*rec)->SetPeerAddress("2:5020/2");  // the row changes, the file name does not
  auto entry = (*rec)->Finish("error", "binkp: handshake: peer authentication failed");
  ASSERT_TRUE(entry.ok()) << entry.error().Text();
  std::string text = testing::ReadAll((*rec)->path());
  // Hours, minutes and seconds are matched by pattern because lines are stamped in local time,
  // which depends on the machine.
  EXPECT_THAT(text,
              ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.123 SEND M_NUL SYS Test\n"
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.123 RECV M_PWD \\*\\*\\*\n"));
  EXPECT_EQ(entry->Direction, "inbound");
  EXPECT_EQ(entry->PeerAddress, "2:5020/2");
  EXPECT_EQ(entry->PeerHost, "127.0.0.1:40000");
  EXPECT_EQ(entry->SizeBytes, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(entry->Outcome, "error");
  EXPECT_EQ(entry->Detail, "binkp: handshake: peer authentication failed");
  EXPECT_EQ(entry->StoragePath, (*rec)->path());
  // The row's start time is filled in by the database and not by the fake clock, so it is compared
  // with the system time.
  EXPECT_LT(std::chrono::abs(entry->StartedAt - std::chrono::system_clock::now()),
            std::chrono::minutes(1));

  EXPECT_EQ(f.store.ByID(999).error().Text(), "binkplog: entry 999: sql: no rows in result set");
  EXPECT_EQ(SanitizeForFileName("2:5020/1.7@fidonet"), "2:50201.7@fidonet");
  EXPECT_EQ(SanitizeForFileName("../../x y"), "....xy");
  EXPECT_EQ(SanitizeForFileName(std::string(100, 'a')), std::string(64, 'a'));
}

// Data lines are written a few kilobytes at a time; any other line goes out
// at once with those before it, and Finish writes the rest before it counts
// the file's size.
TEST(Transcript, DataLinesFollowAtTheNextCommandOrTheEnd) {
  Fixture f;
  auto rec = f.store.Begin("outbound", "2:5020/1", "127.0.0.1:24554");
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  // Each line ends in a newline, so Split yields one extra empty piece at the end; an empty file
  // counts as 0 lines.
  auto lines = [&] { return Split(testing::ReadAll((*rec)->path()), "\n").size() - 1; };
  (*rec)->RecordFrame("recv", "DATA 32767 bytes");
  (*rec)->RecordFrame("recv", "DATA 32767 bytes");
  EXPECT_EQ(lines(), 0u);
  (*rec)->RecordFrame("send", "M_GOT a.pkt 65534 1");
  // The command line pushes out the two data lines held before it, so all three appear together.
  EXPECT_EQ(lines(), 3u);
  // Each of these lines takes 35 bytes: 13 for the time and its space, 5 for "RECV ", 16 for the
  // text and 1 for the newline. 117 lines make 4095 bytes, just under the 4096 limit, so the 118th
  // triggers a write. The file then has 121 lines and the other 82 wait for Finish.
  for (int i = 0; i < 200; ++i) (*rec)->RecordFrame("recv", "DATA 32767 bytes");
  EXPECT_GT(lines(), 3u);  // a long run is written in pieces
  EXPECT_LT(lines(), 203u);
  auto entry = (*rec)->Finish("ok", "");
  ASSERT_TRUE(entry.ok()) << entry.error().Text();
  const std::string text = testing::ReadAll((*rec)->path());
  EXPECT_EQ(Split(text, "\n").size() - 1, 203u);
  EXPECT_EQ(entry->SizeBytes, static_cast<std::int64_t>(text.size()));
}

TEST(Transcript, BeginFailsWhenDirectoryCannotBeMade) {
  Fixture f;
  // A regular file stands where the parent directory would have to be, so creating "blocker/sub"
  // fails whatever the user's permissions.
  ASSERT_TRUE(WriteFile(f.tmp.Join("blocker"), "x").ok());
  Store store(*f.db, f.tmp.Join("blocker/sub"), f.clock);
  auto rec = store.Begin("outbound", "2:5020/1", "host:24554");
  ASSERT_FALSE(rec.ok());
  EXPECT_THAT(rec.error().Text(),
              ::testing::StartsWith(Sprintf("binkplog: creating %s: ", f.tmp.Join("blocker/sub"))));
}

// Only the dialing side has a recorder, so "SEND" lines are what Dial sent and "RECV" lines are
// what the answering thread sent.
TEST(Transcript, SessionTranscriptShowsDataFrames) {
  Fixture f;
  auto rec = std::move(*f.store.Begin("outbound", "2:5020/1", "127.0.0.1"));
  auto listener = std::move(*Listen("127.0.0.1:0"));
  Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  std::thread answer([&] {
    auto conn = listener->Accept(ctx);
    ASSERT_TRUE(conn.ok());
    binkp::Config cfg;
    cfg.OurAddresses = {"2:5020/1"};
    cfg.Password = "pw";
    binkp::SessionSummary res;
    binkp::Peer peer;
    EXPECT_TRUE(binkp::Answer(ctx, **conn, cfg, peer, &res).ok());
    (void)(*conn)->Close();
  });
  binkp::Config cfg;
  cfg.OurAddresses = {"2:5020/2"};
  cfg.Password = "pw";
  cfg.Recorder = rec.get();
  binkp::OutboundFile file;
  file.Name = "big.pkt";
  file.Size = 100000;
  file.ModTime = Clock::TimePoint(std::chrono::seconds(1700000000));
  file.Data = std::make_shared<mail::StringReader>(std::string(100000, 'x'));
  cfg.OutboundFiles = {file};
  binkp::SessionSummary res;
  binkp::Peer peer;
  Error err = binkp::Dial(ctx, listener->Addr(), cfg, peer, &res);
  // Joined before the assertion on err, because leaving the test with a joinable std::thread would
  // terminate the program.
  answer.join();
  ASSERT_TRUE(err.ok()) << err.Text();
  auto entry = rec->Finish("ok", "");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->Outcome, "ok");
  // Only what we sent: the peer's frames may arrive in between.
  std::vector<std::string> lines;
  for (const auto& l : Split(testing::ReadAll(rec->path()), "\n")) {
    // The time and the space after it, as in "12:34:56.123 ", take 13 characters, so the direction
    // starts at offset 13.
    if (l.size() > 13 && l.compare(13, 5, "SEND ") == 0) lines.push_back(l.substr(13));
  }
  auto at = std::find(lines.begin(), lines.end(), "SEND M_FILE big.pkt 100000 1700000000 0");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 5);
  // The 100000 bytes go out as three frames of 32767, which is 98301, and a last one of 1699.
  EXPECT_EQ(at[1], "SEND DATA 32767 bytes");
  EXPECT_EQ(at[2], "SEND DATA 32767 bytes");
  EXPECT_EQ(at[3], "SEND DATA 32767 bytes");
  EXPECT_EQ(at[4], "SEND DATA 1699 bytes");
  EXPECT_THAT(testing::ReadAll(rec->path()), HasSubstr("SEND M_PWD CRAM-MD5-***"));
  EXPECT_THAT(testing::ReadAll(rec->path()), ::testing::Not(HasSubstr("pw\n")));
}

TEST(Transcript, Pruning) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> paths;
  // With the five-day retention the 1-day row stays and the 6-day and 10-day rows are due.
  for (int days : {1, 6, 10}) {
    std::string path = f.tmp.Join(Sprintf("t%d.txt", days));
    if (days != 10) {  // the 10-day file is already gone
      ASSERT_TRUE(WriteFile(path, "x").ok());
    }
    paths.push_back(path);
    ASSERT_TRUE(f.db->Run("INSERT INTO binkp_sessions (direction, started_at, storage_path) VALUES "
                          "('outbound', ?, ?)",
                          FormatTimestamp(now - std::chrono::hours(24 * days)), path)
                    .ok());
  }
  auto count = [&] {
    std::int64_t n = 0;
    EXPECT_TRUE(f.db->QueryRow("SELECT COUNT(*) FROM binkp_sessions",
                               [&](const db::Row& r) { n = r.Int(0); })
                    .ok());
    return n;
  };
  // The last argument asks for a dry run: it reports the two rows that would go but removes
  // neither rows nor files.
  auto dry = f.store.PruneOlderThan(now, RetentionPeriod, true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(*dry, 2);
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(FileExists(paths[1]));

  auto real = f.store.Prune(now);
  ASSERT_TRUE(real.ok()) << real.error().Text();
  // The 10-day row counts although its file was missing, so an absent file does not keep its row
  // alive.
  EXPECT_EQ(*real, 2);
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(FileExists(paths[0]));
  EXPECT_FALSE(FileExists(paths[1]));
}

}  // namespace
}  // namespace quorvalis::binkplog
