/*
 * Runs the mailer as a child process and follows it through the database they share. SetUp opens
 * that database before a launch, because startup is detected by polling its logs table; the yaml
 * must therefore point the mailer at DbPath(). TearDown ends a mailer that is still running.
 */
#include "running_mailer.h"

#include <signal.h>

#include "base/files.h"
#include "base/format.h"

namespace quorvalis::testing {

void RunningMailerTest::SetUp() {
  for (const std::string& peer : peers_) {
    ASSERT_FALSE(LookPath(peer).empty()) << peer << " is not installed";
  }
  db_ = std::move(*db::Open(DbPath()));
}

void RunningMailerTest::TearDown() {
  // mailer_ is null when the test launched nothing or SetUp failed.
  if (mailer_ && mailer_->Running()) {
    mailer_->Signal(SIGTERM);
    EXPECT_EQ(mailer_->Wait(), 0);
  }
}

void RunningMailerTest::Launch(const std::string& yaml) {
  ASSERT_TRUE(WriteFile(tmp_.Join("bbs.yaml"), yaml).ok());
  mailer_ = std::make_unique<Process>(
      std::vector<std::string>{BinaryPath("mailer"), "-config", tmp_.Join("bbs.yaml")}, tmp_.path(),
      tmp_.Join("mailer.err"));
}

int RunningMailerTest::LaunchListening(const std::function<std::string(int port)>& yaml_for) {
  for (int attempt = 0; attempt < 5; attempt++) {
    // The port is only free when picked; another program may take it before the mailer binds,
    // hence the retries.
    int port = FreePort();
    Launch(yaml_for(port));
    std::string up = Sprintf("inbound BinkP listener on 127.0.0.1:%d", port);
    bool done = WaitFor([&] {
      return LogCount("info", up) > 0 ||
             LogCount("warn", Sprintf("starting inbound BinkP listener on 127.0.0.1:%d%%", port)) >
                 0;
    });
    // The wait also ends on the warning, so success needs this second look.
    if (done && LogCount("info", up) > 0) return port;
    mailer_->Signal(SIGTERM);
    mailer_->Wait();
  }
  ADD_FAILURE() << "no listening mailer";
  return 0;
}

std::int64_t RunningMailerTest::LogCount(const std::string& level, const std::string& like) {
  // Stays 0 if the query fails, which a waiting caller sees as no row yet.
  std::int64_t n = 0;
  (void)db_->QueryRow(
      "SELECT COUNT(*) FROM logs WHERE source = 'mailer' AND level = ? AND message LIKE ?",
      [&](const db::Row& r) { n = r.Int(0); }, level, like);
  return n;
}

std::string RunningMailerTest::Logs() {
  std::string out;
  (void)db_->Query("SELECT level, message FROM logs ORDER BY id",
                   [&](const db::Row& r) { out += r.Text(0) + " " + r.Text(1) + "\n"; });
  return out;
}

}  // namespace quorvalis::testing
