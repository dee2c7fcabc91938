/*
 * Runs the supervisor on small shell scripts, or on a program that does not exist, and checks the
 * restart delays, log lines and service rows that result. Two tests call supervise directly with a
 * Sleep that only records each delay and cancels the context after a set number, so they end
 * without waiting. Another runs the whole Run loop on its own thread against a database and polls
 * for each effect. What the callbacks record is shared between threads and guarded by the
 * recorder's mutex. The last tests check the configuration filter and the terminal line handling
 * without starting a program.
 */
#include "doors/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "db/db.h"
#include "testing/testing.h"

namespace quorvalis::doors {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;

// Log lines and back-off waits seen by a supervisor under test.
struct Recorder {
  // Guards the three vectors below, which callbacks may fill from a program's thread while the
  // test reads them.
  std::mutex mu;
  std::vector<std::string> info, warn;
  std::vector<std::chrono::nanoseconds> waits;

  // The callbacks keep a pointer to this recorder, so it must stay alive and in place for as long
  // as the supervisor may log.
  void Attach(Supervisor& s) {
    s.Info = [this](const std::string& l) {
      std::lock_guard lock(mu);
      info.push_back(l);
    };
    s.Warn = [this](const std::string& l) {
      std::lock_guard lock(mu);
      warn.push_back(l);
    };
  }
  // Compares whole lines, while Has looks for a part of one. Both take mu themselves, so a caller
  // must not already hold it.
  size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(), text);
  }
  bool Has(const std::vector<std::string>& lines, std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  EXPECT_TRUE(WriteFile(dir.Join(name), "#!/bin/sh\n" + body, 0755).ok());
  return name;
}

TEST(Supervisor, BacksOffFromFiveSecondsToFiveMinutes) {
  TempDir dir;
  Supervisor s;
  Recorder rec;
  rec.Attach(s);
  Context ctx = Context().WithCancel();
  // Returns at once, so minutes of back-off take no time. The ninth wait cancels the context and
  // returns false, which ends supervise.
  s.Sleep = [&](const Context&, std::chrono::nanoseconds d) {
    std::lock_guard lock(rec.mu);
    rec.waits.push_back(d);
    if (rec.waits.size() == 9) ctx.Cancel();
    return !ctx.Done();
  };
  s.supervise(ctx, Program{"game", dir.path(), {"./not-there"}});
  // The delay doubles from 5 s to 160 s; the next step would be 320 s, so it is held at
  // MaxBackoff, 300 s.
  std::vector<std::chrono::nanoseconds> want = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  EXPECT_EQ(rec.waits, want);
  EXPECT_TRUE(rec.Has(rec.warn, "game: starting background program ./not-there: "));
  EXPECT_EQ(rec.Count(rec.warn, "game: background program not running, starting it again in 5s"),
            1u);
  EXPECT_EQ(rec.Count(rec.warn, "game: background program not running, starting it again in 1m20s"),
            1u);
  EXPECT_EQ(rec.Count(rec.warn, "game: background program not running, starting it again in 5m0s"),
            3u);
}

TEST(Supervisor, StableRunResetsTheDelayAndOutputIsLoggedClean) {
  TempDir dir;
  testing::FakeClock clock;
  Supervisor s;
  s.Clock = &clock;
  Recorder rec;
  Context ctx = Context().WithCancel();
  int starts = 0;
  // Attach is not used here because the start line must also move the fake clock. Adding 61 s at
  // the fourth start makes that run look longer than StableAfter (60 s) without waiting.
  s.Info = [&](const std::string& l) {
    if (l.find("started (pid") != std::string::npos && ++starts == 4) {
      clock.Advance(61s);  // the fourth run lasts over a minute
    }
    std::lock_guard lock(rec.mu);
    rec.info.push_back(l);
  };
  s.Warn = [&](const std::string& l) {
    std::lock_guard lock(rec.mu);
    rec.warn.push_back(l);
  };
  s.Sleep = [&](const Context&, std::chrono::nanoseconds d) {
    std::lock_guard lock(rec.mu);
    rec.waits.push_back(d);
    if (rec.waits.size() == 5) ctx.Cancel();
    return !ctx.Done();
  };
  // The output mixes colour codes, a CR LF pair and a last line with a leading tab and no line
  // end, so it covers cleaning, trimming and the flush of a partial line.
  Script(dir, "svc.sh", "printf '\\033[1;32mReady \\033[0m\\r\\n\\tpart'\nexit 2\n");
  // The bare name has no "./" and must still be found in the program's directory. The start line
  // checked below shows the command without its argument.
  s.supervise(ctx, Program{"svc", dir.path(), {"svc.sh", "ignored-arg"}});
  // Three short runs give 5, 10 and 20 s; the fourth counts as stable, so the delay starts over at
  // 5 s and then doubles to 10 s.
  std::vector<std::chrono::nanoseconds> want = {5s, 10s, 20s, 5s, 10s};
  EXPECT_EQ(rec.waits, want);
  EXPECT_EQ(rec.Count(rec.info, "svc: Ready"), 5u);
  EXPECT_EQ(rec.Count(rec.info, "svc: part"), 5u);
  EXPECT_EQ(rec.Count(rec.warn, "svc: background program exited: exit status 2"), 5u);
  EXPECT_TRUE(rec.Has(rec.info, "svc: background program svc.sh started (pid "));
}

TEST(Supervisor, RestartOnRequestStaleRowsAndRemoval) {
  TempDir dir;
  auto db = db::Open(dir.Join("db.sqlite"));
  ASSERT_TRUE(db.ok());
  services::Store registry(**db);
  // One row belongs to a door that is not configured and must go; the other lacks the "door:"
  // prefix and must survive to the end.
  ASSERT_TRUE((*db)->Exec("INSERT INTO services(name) VALUES ('door:gone'), ('bbs')").ok());
  // Each start appends its process id. The exec lets sleep keep the shell's id, so the recorded id
  // is that of the process that must later die.
  Script(dir, "svc.sh", "echo $$ >> pids\nexec sleep 60\n");

  Supervisor s;
  Recorder rec;
  rec.Attach(s);
  s.Store = &registry;
  s.CheckEvery = 50ms;
  s.HeartbeatEvery = 50ms;
  s.Sleep = [&](const Context& c, std::chrono::nanoseconds d) {
    std::lock_guard lock(rec.mu);
    rec.waits.push_back(d);
    return c.Wait(d);
  };
  // Guards programs, which Run reads through the callback on its thread while the test changes it.
  std::mutex mu;
  std::vector<Program> programs = {Program{"svc", dir.path(), {"./svc.sh"}}};
  s.Programs = [&] {
    std::lock_guard lock(mu);
    return programs;
  };
  auto pids = [&] { return Fields(ReadFile(dir.Join("pids")).value_or("")); };
  auto rows = [&] {
    std::vector<std::string> names;
    (void)(*db)->Query("SELECT name FROM services ORDER BY name",
                       [&](const db::Row& r) { names.push_back(r.Text(0)); });
    return names;
  };
  Context ctx = Context().WithCancel();
  // Declared after everything it uses, so at the end of the scope it is joined before those
  // objects are destroyed.
  std::jthread run([&] { s.Run(ctx); });

  ASSERT_TRUE(WaitFor([&] { return pids().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"bbs", "door:svc"}; }));
  pid_t first = std::stoi(pids()[0]);
  // Setting the request relative to started_at makes it newer than the current run whatever the
  // clock says.
  ASSERT_TRUE((*db)
                  ->Exec("UPDATE services SET restart_requested_at = started_at + 1 "
                         "WHERE name = 'door:svc'")
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return pids().size() == 2; }));
  EXPECT_TRUE(rec.Has(rec.info, "svc: restarting background program, as asked in the web admin"));
  // Signal 0 delivers nothing and only tests whether the process exists, so a failure means it is
  // gone and reaped.
  EXPECT_TRUE(WaitFor([&] { return kill(first, 0) != 0; }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(rec.waits.empty()) << "a requested restart must not wait";
  }

  // Leaving the configuration stops it.
  pid_t second = std::stoi(pids()[1]);
  {
    std::lock_guard lock(mu);
    programs.clear();
  }
  EXPECT_TRUE(WaitFor([&] { return rec.Has(rec.info, "svc: background program stopped"); }));
  EXPECT_TRUE(WaitFor([&] { return kill(second, 0) != 0; }));
  EXPECT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"bbs"}; }));
  ctx.Cancel();
}

TEST(Supervisor, ProgramsFromConfig) {
  TempDir dir;
  std::vector<config::DoorConfig> entries(4);
  entries[0].name = "a";
  entries[0].dir = dir.path();
  entries[0].program = {"x"};
  // Each further entry copies the valid first one and breaks a single condition: a kind is set,
  // the directory is missing, or the program is empty.
  entries[1] = entries[0];
  entries[1].name = "dos";
  entries[1].kind = "dosbox";
  entries[2] = entries[0];
  entries[2].name = "nodir";
  entries[2].dir = dir.Join("missing");
  entries[3] = entries[0];
  entries[3].name = "noprog";
  entries[3].program.clear();
  auto got = ProgramsFromConfig(entries);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Program{"a", dir.path(), {"x"}}));
  EXPECT_EQ(got[0].ServiceName(), "door:a");
}

TEST(Supervisor, TerminalLines) {
  std::vector<std::string> lines;
  scanTerminalLines scan([&](std::string_view l) { lines.emplace_back(l); });
  // CR and LF each end a line, so "\r\n" yields an extra empty one. "b" waits for the next Feed
  // and becomes "bc"; Finish hands out "d".
  scan.Feed("a\r\nb");
  scan.Feed("c\rd");
  scan.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bc", "d"}));
  EXPECT_EQ(cleanTerminalLine("\x1b[1;32mReady\x1b[0m\x07 "), "Ready");
  EXPECT_EQ(cleanTerminalLine("\x1b[?25l  x\x7f"), "x");
}

}  // namespace
}  // namespace quorvalis::doors
