// Test-only: the fixtures of the bbs tests. BoardFixture is a board's
// database on a temporary directory with every store, a logger whose lines
// the test can look up, and an empty screens directory. ScriptedCaller adds
// the board's options (tests change them before a screen runs), the accounts
// sysop (level 255) and alice (level 10), and runs one screen for an account
// on a fake connection with typed input, the way a caller would drive it.
//
// Thread-safety: one test thread; the stores are thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/stdlog.h"
#include "bbs/server.h"
#include "testing/fake_conn.h"
#include "testing/pair_conn.h"
#include "testing/testing.h"

namespace quorvalis::bbs {

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStdLogSink([](std::string_view) {});
    auto d = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
    nodes_ = std::make_unique<session::Store>(*db_);
    users_ = std::make_unique<user::Store>(*db_);
    messages_ = std::make_unique<message::Store>(*db_);
    netmail_ = std::make_unique<netmail::Store>(*db_);
    files_ = std::make_unique<file::Store>(*db_, tmp_.Join("files"));
    log_store_ = std::make_unique<applog::Store>(*db_);
    log_ = std::make_unique<applog::Logger>(log_store_.get(), "bbs");
    ASSERT_TRUE(MkdirAll(tmp_.Join("screens"), 0755).ok());
  }
  void TearDown() override { SetStdLogSink(nullptr); }

  // Whether the log has the line, at that level or at any.
  bool Logged(const std::string& level, const std::string& message) {
    return LogCount("SELECT COUNT(*) FROM logs WHERE level = ? AND message = ?", level, message) >
           0;
  }
  bool Logged(const std::string& message) {
    return LogCount("SELECT COUNT(*) FROM logs WHERE message = ?", message) > 0;
  }

  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<session::Store> nodes_;
  std::unique_ptr<user::Store> users_;
  std::unique_ptr<message::Store> messages_;
  std::unique_ptr<netmail::Store> netmail_;
  std::unique_ptr<file::Store> files_;
  std::unique_ptr<applog::Store> log_store_;
  std::unique_ptr<applog::Logger> log_;

 private:
  template <class... Args>
  std::int64_t LogCount(const std::string& query, const Args&... args) {
    std::int64_t n = 0;
    Error err = db_->QueryRow(query, [&](const db::Row& r) { n = r.Int(0); }, args...);
    return err.ok() ? n : 0;
  }
};

class ScriptedCaller : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    if (HasFatalFailure()) return;
    // Start without the seeded areas.
    ASSERT_TRUE(db_->Run("DELETE FROM message_areas").ok());
    ASSERT_TRUE(db_->Run("DELETE FROM file_areas").ok());
    options_.Nodes = nodes_.get();
    options_.Users = users_.get();
    options_.Messages = messages_.get();
    options_.Netmail = netmail_.get();
    options_.Files = files_.get();
    options_.Logger = log_.get();
    options_.BBSName = "Test Board";
    options_.FTNAddress = "21:1/999";
    options_.ScreensDir = tmp_.Join("screens");
    options_.LastCallers.enabled = true;
    options_.LastCallers.address = "telnet://test.example";
    sysop_ = *users_->RegisterNew("sysop", "password", 255, user::Approval::kValidated);
    alice_ = *users_->RegisterNew("alice", "password", 10, user::Approval::kValidated);
  }

  // The screen families as the board wires them from options_.
  ScreenFamilies Families() const { return ScreenFamiliesOf(options_); }
  MessageScreens Messages() const { return *Families().messages; }
  NetmailScreens Netmail() const { return *Families().netmail; }
  FileScreens Files() const { return *Families().files; }
  QWKScreens QWK() const { return *Families().qwk; }
  ProfileScreens Profile() const { return *Families().profile; }
  LastCallersScreens LastCallers() const { return *Families().last_callers; }

  // Runs screen in a visit of account on conn (node 1).
  Error RunOn(Conn& conn, user::User& account, const std::function<Error(Visit&)>& screen) {
    Terminal t(conn, 1);
    const Board board = BoardOf(options_);
    Visit v(t, account, board);
    return screen(v);
  }
  // Runs screen for account with the typed input on a terminal of size;
  // expects it to succeed and returns what the caller saw.
  std::string Drive(user::User& account, const std::function<Error(Visit&)>& screen,
                    const std::vector<std::string>& input = {},
                    std::pair<int, int> size = {80, 24}) {
    testing::FakeConn conn(std::deque<std::string>(input.begin(), input.end()));
    conn.size = size;
    Error err = RunOn(conn, account, screen);
    EXPECT_FALSE(err.failed()) << err.Text();
    return conn.Written();
  }
  // What the caller of a Telnet pair has seen once done says it has seen
  // enough, or after five seconds.
  static std::string CallerSees(testing::TelnetPairConn& conn,
                                const std::function<bool(const std::string&)>& done) {
    conn.Caller().SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::string seen;
    while (!done(seen)) {
      char buf[4096];
      auto n = conn.Caller().Read(buf);
      if (!n) break;
      seen.append(buf, *n);
    }
    return seen;
  }
  static std::string CallerSeesText(testing::TelnetPairConn& conn, const std::string& want) {
    return CallerSees(conn, [&](const std::string& seen) {
      return seen.find(want) != std::string::npos;
    });
  }

  Options options_;
  user::User sysop_, alice_;
};

// Carriage-return line feeds in s.
inline int CountCRLF(const std::string& s) {
  int n = 0;
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 2)) n++;
  return n;
}

}  // namespace quorvalis::bbs
