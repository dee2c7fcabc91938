// Both daemons as real processes: start-up on defaults, fatal start-up
// errors, restart requests through the service registry, and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/version.h"
#include "db/db.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

// The board starts through the shared fixture (StartBoard); the mailer and
// the starts that must fail run on WriteConfig's file.
class Daemon : public testing::BoardTest {
 protected:
  std::string Bin(const std::string& name) { return testing::BinaryPath(name); }

  // A config on loopback ports, free a moment ago, inside the temporary
  // directory.
  std::string WriteConfig(const std::string& extra = "") {
    // The four %s paths and two %d ports are filled in order, and extra lands after the ssh
    // section, so it must start with a top-level key and end its own lines. A second call in the
    // same test overwrites bbs.yaml.
    std::string repo = testing::RepoRoot();
    std::string yaml = Sprintf(
        "bbs:\n  menus_dir: %s/configs/menus\n  screens_dir: %s/configs/screens\n"
        "database:\n  path: %s\n"
        "telnet:\n  enabled: true\n  addr: 127.0.0.1:%d\n"
        "ssh:\n  enabled: false\n  addr: 127.0.0.1:%d\n  host_key_path: %s\n%s",
        repo, repo, DbPath(), testing::FreePort(), testing::FreePort(), tmp_.Join("host_key"),
        extra);
    std::string path = tmp_.Join("bbs.yaml");
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which a function returning
    // a string can't do.
    EXPECT_TRUE(WriteFile(path, yaml).ok());
    return path;
  }

  // The board on the shipped screens.
  void StartBbs() { StartBoard({.welcome = std::nullopt}); }

  // Opens the daemons' database for Int, Text and the checks below.
  void OpenDb() {
    // A failed ASSERT leaves only this function, so tests call it inside ASSERT_NO_FATAL_FAILURE;
    // otherwise they would go on with no database in db_.
    auto d = db::Open(DbPath());
    ASSERT_TRUE(d.ok()) << d.error().Text();
    db_ = std::move(*d);
  }

  // Polls until exactly one row bears the name. The name is pasted into the SQL, so pass plain
  // literals without quotes, and have db_ open first.
  bool Registered(const std::string& name) {
    return testing::WaitFor([&] {
      return Int("SELECT COUNT(*) FROM services WHERE name = '" + name + "'") == 1;
    });
  }

  void RequestRestart(const std::string& name, const std::string& mode) {
    // Milliseconds since the epoch, the unit heartbeat_at is compared in below. The extra
    // millisecond puts the request after any stamp taken from this clock before the call.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(db_->Run("UPDATE services SET restart_requested_at = ?, restart_mode = ? WHERE name = ?",
                         now + 1, mode, name).ok());
  }

  bool LogHas(const std::string& source, const std::string& level, const std::string& message) {
    // A query that fails leaves n at -1, which counts as not found. The message must match in
    // full, and nothing is waited for: call this once the daemon has ended, or inside WaitFor.
    std::int64_t n = -1;
    (void)db_->QueryRow("SELECT COUNT(*) FROM logs WHERE source = ? AND level = ? AND message = ?",
                        [&](const db::Row& r) { n = r.Int(0); }, source, level, message);
    return n > 0;
  }
};

TEST_F(Daemon, MissingConfigRunsOnDefaults) {
  // bbs on the defaults would take the well-known ports; the mailer shows the path.
  {
    testing::Process p({Bin("mailer"), "-config", "does-not-exist.yaml"}, tmp_.path(), tmp_.Join("err"));
    std::string db_path = tmp_.Join("data/quorvalis.sqlite");
    // This warning comes after the start-up lines, so once it is there a single read of the file
    // holds all the lines checked below.
    ASSERT_TRUE(testing::WaitFor([&] {
      return testing::ReadAll(tmp_.Join("err")).find("this system's FTN address isn't configured") != std::string::npos;
    }));
    std::string err = testing::ReadAll(tmp_.Join("err"));
    EXPECT_NE(err.find(" no config at does-not-exist.yaml, using defaults\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[info] mailer daemon starting, checking every 1m0s which uplinks are due (default interval 15m0s)"), std::string::npos) << err;
    EXPECT_TRUE(FileExists(db_path));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST_F(Daemon, FatalStartErrors) {
  ASSERT_TRUE(WriteFile(tmp_.Join("bad.yaml"), "bbs: [unclosed\n").ok());
  // A regular file where the database path wants a directory: creating plain/sub beneath it has to
  // fail, whatever the user's rights.
  ASSERT_TRUE(WriteFile(tmp_.Join("plain"), "x").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("nodb.yaml"), "database:\n  path: " + tmp_.Join("plain/sub/q.sqlite") + "\n").ok());
  struct Case {
    std::string config, want;
  } cases[] = {
      {tmp_.Join("bad.yaml"), "loading config: config: parse " + tmp_.Join("bad.yaml") + ": "},
      {tmp_.Join("nodb.yaml"), "opening database: db: mkdir " + tmp_.Join("plain/sub") + ": "},
  };
  // Two configs times two daemons make four starts, each ending with status 1. The wanted texts
  // stop at a colon, leaving the underlying cause unchecked.
  for (const auto& c : cases) {
    for (const char* name : {"bbs", "mailer"}) {
      testing::Process p({Bin(name), "-config", c.config}, tmp_.path(), tmp_.Join("err"));
      EXPECT_EQ(p.Wait(), 1) << name;
      std::string err = testing::ReadAll(tmp_.Join("err"));
      EXPECT_NE(err.find(c.want), std::string::npos) << name << ": " << err;
    }
  }
}

TEST_F(Daemon, BbsWithBothListenersDisabledEndsWithLoggedError) {
  std::string cfg = WriteConfig();
  // Cutting at "telnet:" keeps the bbs and database sections, so the log still goes to DbPath(),
  // and drops the old telnet and ssh sections, which would otherwise appear twice.
  std::string yaml = *ReadFile(cfg);
  // The web listener would serve on its own: it is off too.
  yaml = yaml.substr(0, yaml.find("telnet:")) +
         "telnet:\n  enabled: false\nssh:\n  enabled: false\nweb:\n  enabled: false\n";
  ASSERT_TRUE(WriteFile(cfg, yaml).ok());
  testing::Process p({Bin("bbs"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
  EXPECT_EQ(p.Wait(), 1);
  ASSERT_NO_FATAL_FAILURE(OpenDb());
  EXPECT_TRUE(LogHas("bbs", "error", "both telnet and ssh are disabled in config; nothing to serve"));
}

TEST_F(Daemon, BbsRestartNow) {
  ASSERT_NO_FATAL_FAILURE(StartBbs());
  ASSERT_TRUE(Registered("bbs"));
  // The pid ties the row to the process this test started.
  EXPECT_EQ(Int("SELECT pid FROM services WHERE name = 'bbs'"), bbs_->pid());
  EXPECT_EQ(Text("SELECT version FROM services WHERE name = 'bbs'"),
            testing::RegisteredVersion(kBbsVersion));
  RequestRestart("bbs", "now");
  EXPECT_EQ(bbs_->Wait(10s), 0);
  EXPECT_TRUE(LogHas("bbs", "info", "bbs daemon restarting, as asked in the web admin (now)"));
}

TEST_F(Daemon, BbsRestartIdleWaitsForTheLastCaller) {
  ASSERT_NO_FATAL_FAILURE(StartBbs());
  ASSERT_TRUE(Registered("bbs"));
  // A caller online (as the node table shows it).
  ASSERT_TRUE(db_->Run("INSERT INTO sessions (node, remote_ip, term_type, username) VALUES (1, '127.0.0.1:5', 'ANSI', 'alice')").ok());
  RequestRestart("bbs", "idle");
  // Once the request is noticed the watch loop waits for the caller and
  // beats no more; unnoticed, it would beat every 5 to 6 s. So the request
  // was noticed when the last beat is 9 s old while the daemon still runs.
  std::int64_t beat = 0;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // beat is captured by reference: the value from the last poll outlives the wait and is
        // compared again at the end.
        beat = Int("SELECT heartbeat_at FROM services WHERE name = 'bbs'");
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // A beat at most 6 s apart never gets 9 s old in normal running, which leaves 3 s of slack
        // for a slow machine.
        return now - beat >= 9000;
      },
      40s))
      << "the heartbeat goes on: the request was not noticed";
  // A daemon that had already exited would stop beating too; this tells waiting from gone.
  EXPECT_TRUE(bbs_->Running());
  ASSERT_TRUE(db_->Run("DELETE FROM sessions").ok());
  EXPECT_EQ(bbs_->Wait(10s), 0);
  EXPECT_TRUE(LogHas("bbs", "info", "bbs daemon restarting, as asked in the web admin (idle)"));
  // Still the same beat after the exit: none was written between noticing the request and leaving.
  EXPECT_EQ(Int("SELECT heartbeat_at FROM services WHERE name = 'bbs'"), beat);
}

TEST_F(Daemon, MailerStopsOnSignalsAndRestartRequests) {
  std::string cfg = WriteConfig();
  {
    testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
    ASSERT_NO_FATAL_FAILURE(OpenDb());
    ASSERT_TRUE(Registered("mailer"));
    EXPECT_EQ(Text("SELECT version FROM services WHERE name = 'mailer'"),
              testing::RegisteredVersion(kMailerVersion));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(LogHas("mailer", "info", "mailer daemon shutting down"));
    EXPECT_TRUE(LogHas("mailer", "warn", "this system's FTN address isn't configured; skipping poll"));
    db_.reset();
  }
  {
    testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
    ASSERT_NO_FATAL_FAILURE(OpenDb());
    // A row left by the first run could satisfy Registered at once. Waiting for the new pid makes
    // sure the request goes to the row of the process now running.
    ASSERT_TRUE(testing::WaitFor([&] {
      return Int("SELECT pid FROM services WHERE name = 'mailer'") == p.pid();
    }));
    RequestRestart("mailer", "now");
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_TRUE(LogHas("mailer", "info", "mailer daemon restarting, as asked in the web admin"));
  }
}

TEST_F(Daemon, MailerImportsNodelistsAndRunsTheNightlyCleanUp) {
  // Configured for the current local hour, so the first check runs it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // At 14:37 local time this writes "hour: 14".
  std::string cfg = WriteConfig(Sprintf("maintenance:\n  enabled: true\n  hour: %d\n", local.tm_hour));
  {
    // Opened before any daemon has run: db::Open must lay out the tables itself for the inserts
    // below to work.
    ASSERT_NO_FATAL_FAILURE(OpenDb());
    std::string list = tmp_.Join("files/FIDONODE/NODELIST.123");
    ASSERT_TRUE(MkdirAll(tmp_.Join("files/FIDONODE"), 0755).ok());
    // Two entries, hence "(2 systems)" in the log line awaited below. The underscores in My_BBS
    // become spaces on import, and the closing 0x1a is the DOS end-of-file mark.
    ASSERT_TRUE(WriteFile(list, "Zone,2,Europe,Here,Zc,-Unpublished-,300,CM\r\n"
                                ",1,My_BBS,Berlin,Jane_Doe,-Unpublished-,300,CM,IBN\r\n\x1a").ok());
    ASSERT_TRUE(db_->Run("INSERT INTO file_areas (tag, name, network) VALUES ('FIDONODE', 'n', 'fidonet')").ok());
    ASSERT_TRUE(db_->Run("INSERT INTO files (area_id, filename, size_bytes, storage_path) "
                       "SELECT id, 'NODELIST.123', 10, ? FROM file_areas WHERE tag = 'FIDONODE'",
                       list).ok());
    // Dated 2001 so that the clean-up finds it expired. The SELECT takes its area from the
    // existing 'general' row; with no match it would insert nothing and still succeed.
    ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, subject, body, posted_at) SELECT id, 's', 'b', "
                       "'2001-01-01 00:00:00' FROM message_areas WHERE tag = 'general'").ok());
    db_.reset();
  }
  testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
  ASSERT_NO_FATAL_FAILURE(OpenDb());
  EXPECT_TRUE(testing::WaitFor([&] {
    return LogHas("mailer", "info", "nodelist: imported NODELIST.123 for fidonet (2 systems)");
  })) << testing::ReadAll(tmp_.Join("err"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM nodelist_entries WHERE network = 'fidonet' AND "
                    "name = 'My BBS'"), 1);
  // Kept rather than asserted, since the hour comparison below decides whether a run was due.
  bool ran = testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM maintenance_runs") == 1; });
  // Crossing into the next hour meanwhile legitimately skips the run.
  std::time_t later = std::time(nullptr);
  std::tm later_local{};
  localtime_r(&later, &later_local);
  // Started at 14:59 with hour 14, the mailer may first check at 15:00 and rightly do nothing; the
  // hours then differ and both checks are left out.
  if (later_local.tm_hour == local.tm_hour) {
    EXPECT_TRUE(ran) << testing::ReadAll(tmp_.Join("err"));
    // Read without waiting, so it counts on the run being recorded no earlier than the deletion.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM messages"), 0);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace quorvalis
