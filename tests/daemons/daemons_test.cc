// Both daemons as real processes: start-up on defaults, fatal start-up
// errors, restart requests through the service registry, and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/version.h"
#include "db/db.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

class Daemon : public ::testing::Test {
 protected:
  std::string Bin(const std::string& name) { return testing::BinaryPath(name); }

  // A config on loopback ports inside the temporary directory; Telnet on
  // telnet_port, or on a port that was free a moment ago.
  std::string WriteConfig(const std::string& extra = "", int telnet_port = 0) {
    char cwd[4096];
    std::string repo = getcwd(cwd, sizeof cwd) ? cwd : ".";
    std::string yaml = Sprintf(
        "bbs:\n  menus_dir: %s/configs/menus\n  screens_dir: %s/configs/screens\n"
        "database:\n  path: %s\n"
        "telnet:\n  enabled: true\n  addr: 127.0.0.1:%d\n"
        "ssh:\n  enabled: false\n  addr: 127.0.0.1:%d\n  host_key_path: %s\n%s",
        repo, repo, DbPath(), telnet_port != 0 ? telnet_port : testing::FreePort(),
        testing::FreePort(), tmp_.Join("host_key"), extra);
    std::string path = tmp_.Join("bbs.yaml");
    EXPECT_TRUE(WriteFile(path, yaml).ok());
    return path;
  }
  std::string DbPath() { return tmp_.Join("data/quorvalis.sqlite"); }

  // The bbs listening on a free Telnet port (SSH off), or null after a failure.
  std::unique_ptr<testing::Process> StartBbs() {
    std::string why;
    auto p = testing::StartListening(
        [&](int port) {
          WriteConfig("", port);
          return std::make_unique<testing::Process>(
              std::vector<std::string>{Bin("bbs"), "-config", tmp_.Join("bbs.yaml")}, tmp_.path(),
              tmp_.Join("err"));
        },
        tmp_.Join("err"), &telnet_port_, &why);
    EXPECT_NE(p, nullptr) << why;
    return p;
  }

  std::unique_ptr<db::Database> OpenDb() {
    auto d = db::Open(DbPath());
    if (!d) {
      ADD_FAILURE() << d.error().Text();
      return nullptr;
    }
    return std::move(*d);
  }

  std::int64_t Int(db::Database& d, const std::string& sql) {
    std::int64_t n = -1;
    (void)d.QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); });
    return n;
  }
  std::string Text(db::Database& d, const std::string& sql) {
    std::string s = "<none>";
    (void)d.QueryRow(sql, [&](const db::Row& r) { s = r.Text(0); });
    return s;
  }

  bool Registered(db::Database& d, const std::string& name) {
    return testing::WaitFor([&] {
      return Int(d, "SELECT COUNT(*) FROM services WHERE name = '" + name + "'") == 1;
    });
  }

  void RequestRestart(db::Database& d, const std::string& name, const std::string& mode) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(d.Run("UPDATE services SET restart_requested_at = ?, restart_mode = ? WHERE name = ?",
                      now + 1, mode, name).ok());
  }

  bool LogHas(db::Database& d, const std::string& source, const std::string& level,
              const std::string& message) {
    std::int64_t n = -1;
    (void)d.QueryRow("SELECT COUNT(*) FROM logs WHERE source = ? AND level = ? AND message = ?",
                     [&](const db::Row& r) { n = r.Int(0); }, source, level, message);
    return n > 0;
  }

  testing::TempDir tmp_;
  int telnet_port_ = 0;
};

TEST_F(Daemon, MissingConfigRunsOnDefaults) {
  // bbs on the defaults would take the well-known ports; the mailer shows the path.
  {
    testing::Process p({Bin("mailer"), "-config", "does-not-exist.yaml"}, tmp_.path(), tmp_.Join("err"));
    std::string db_path = tmp_.Join("data/quorvalis.sqlite");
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
  ASSERT_TRUE(WriteFile(tmp_.Join("plain"), "x").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("nodb.yaml"), "database:\n  path: " + tmp_.Join("plain/sub/q.sqlite") + "\n").ok());
  struct Case {
    std::string config, want;
  } cases[] = {
      {tmp_.Join("bad.yaml"), "loading config: config: parse " + tmp_.Join("bad.yaml") + ": "},
      {tmp_.Join("nodb.yaml"), "opening database: db: mkdir " + tmp_.Join("plain/sub") + ": "},
  };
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
  std::string yaml = *ReadFile(cfg);
  // The web listener would serve on its own: it is off too.
  yaml = yaml.substr(0, yaml.find("telnet:")) +
         "telnet:\n  enabled: false\nssh:\n  enabled: false\nweb:\n  enabled: false\n";
  ASSERT_TRUE(WriteFile(cfg, yaml).ok());
  testing::Process p({Bin("bbs"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
  EXPECT_EQ(p.Wait(), 1);
  auto d = OpenDb();
    ASSERT_NE(d, nullptr);
  EXPECT_TRUE(LogHas(*d, "bbs", "error", "both telnet and ssh are disabled in config; nothing to serve"));
}

TEST_F(Daemon, BbsRestartNow) {
  auto p = StartBbs();
  ASSERT_NE(p, nullptr);
  auto d = OpenDb();
    ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Registered(*d, "bbs"));
  EXPECT_EQ(Int(*d, "SELECT pid FROM services WHERE name = 'bbs'"), p->pid());
  EXPECT_EQ(Text(*d, "SELECT version FROM services WHERE name = 'bbs'"),
            testing::RegisteredVersion(kBbsVersion));
  RequestRestart(*d, "bbs", "now");
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_TRUE(LogHas(*d, "bbs", "info", "bbs daemon restarting, as asked in the web admin (now)"));
}

TEST_F(Daemon, BbsRestartIdleWaitsForTheLastCaller) {
  auto p = StartBbs();
  ASSERT_NE(p, nullptr);
  auto d = OpenDb();
    ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Registered(*d, "bbs"));
  // A caller online (as the node table shows it).
  ASSERT_TRUE(d->Run("INSERT INTO sessions (node, remote_ip, term_type, username) VALUES (1, '127.0.0.1:5', 'ANSI', 'alice')").ok());
  RequestRestart(*d, "bbs", "idle");
  // Once the request is noticed the watch loop waits for the caller and
  // beats no more; unnoticed, it would beat every 5 to 6 s. So the request
  // was noticed when the last beat is 9 s old while the daemon still runs.
  std::int64_t beat = 0;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        beat = Int(*d, "SELECT heartbeat_at FROM services WHERE name = 'bbs'");
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        return now - beat >= 9000;
      },
      40s))
      << "the heartbeat goes on: the request was not noticed";
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(d->Run("DELETE FROM sessions").ok());
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_TRUE(LogHas(*d, "bbs", "info", "bbs daemon restarting, as asked in the web admin (idle)"));
  EXPECT_EQ(Int(*d, "SELECT heartbeat_at FROM services WHERE name = 'bbs'"), beat);
}

TEST_F(Daemon, MailerStopsOnSignalsAndRestartRequests) {
  std::string cfg = WriteConfig();
  {
    testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
    auto d = OpenDb();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(Registered(*d, "mailer"));
    EXPECT_EQ(Text(*d, "SELECT version FROM services WHERE name = 'mailer'"),
              testing::RegisteredVersion(kMailerVersion));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(LogHas(*d, "mailer", "info", "mailer daemon shutting down"));
    EXPECT_TRUE(LogHas(*d, "mailer", "warn", "this system's FTN address isn't configured; skipping poll"));
  }
  {
    testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
    auto d = OpenDb();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(testing::WaitFor([&] {
      return Int(*d, "SELECT pid FROM services WHERE name = 'mailer'") == p.pid();
    }));
    RequestRestart(*d, "mailer", "now");
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_TRUE(LogHas(*d, "mailer", "info", "mailer daemon restarting, as asked in the web admin"));
  }
}

TEST_F(Daemon, MailerImportsNodelistsAndRunsTheNightlyCleanUp) {
  // Configured for the current local hour, so the first check runs it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string cfg = WriteConfig(Sprintf("maintenance:\n  enabled: true\n  hour: %d\n", local.tm_hour));
  {
    auto d = OpenDb();
    ASSERT_NE(d, nullptr);
    std::string list = tmp_.Join("files/FIDONODE/NODELIST.123");
    ASSERT_TRUE(MkdirAll(tmp_.Join("files/FIDONODE"), 0755).ok());
    ASSERT_TRUE(WriteFile(list, "Zone,2,Europe,Here,Zc,-Unpublished-,300,CM\r\n"
                                ",1,My_BBS,Berlin,Jane_Doe,-Unpublished-,300,CM,IBN\r\n\x1a").ok());
    ASSERT_TRUE(d->Run("INSERT INTO file_areas (tag, name, network) VALUES ('FIDONODE', 'n', 'fidonet')").ok());
    ASSERT_TRUE(d->Run("INSERT INTO files (area_id, filename, size_bytes, storage_path) "
                       "SELECT id, 'NODELIST.123', 10, ? FROM file_areas WHERE tag = 'FIDONODE'",
                       list).ok());
    ASSERT_TRUE(d->Run("INSERT INTO messages (area_id, subject, body, posted_at) SELECT id, 's', 'b', "
                       "'2001-01-01 00:00:00' FROM message_areas WHERE tag = 'general'").ok());
  }
  testing::Process p({Bin("mailer"), "-config", cfg}, tmp_.path(), tmp_.Join("err"));
  auto d = OpenDb();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(testing::WaitFor([&] {
    return LogHas(*d, "mailer", "info", "nodelist: imported NODELIST.123 for fidonet (2 systems)");
  })) << testing::ReadAll(tmp_.Join("err"));
  EXPECT_EQ(Int(*d, "SELECT COUNT(*) FROM nodelist_entries WHERE network = 'fidonet' AND "
                    "name = 'My BBS'"), 1);
  bool ran = testing::WaitFor([&] { return Int(*d, "SELECT COUNT(*) FROM maintenance_runs") == 1; });
  // Crossing into the next hour meanwhile legitimately skips the run.
  std::time_t later = std::time(nullptr);
  std::tm later_local{};
  localtime_r(&later, &later_local);
  if (later_local.tm_hour == local.tm_hour) {
    EXPECT_TRUE(ran) << testing::ReadAll(tmp_.Join("err"));
    EXPECT_EQ(Int(*d, "SELECT COUNT(*) FROM messages"), 0);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace quorvalis
