// Our mailer as a running program for the tests against real peers: its
// database in a temporary directory, started from a configuration the test
// writes, its log read back from the database, stopped (exit status 0
// expected) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "testing/testing.h"

namespace quorvalis::testing {

class RunningMailerTest : public ::testing::Test {
 protected:
  // The peer programs the tests need; a missing one is a broken setup
  // (scripts/install-deps.sh installs them), not a skip.
  explicit RunningMailerTest(std::vector<std::string> peers) : peers_(std::move(peers)) {}
  void SetUp() override;
  void TearDown() override;

  std::string DbPath() { return tmp_.Join("data/quorvalis.sqlite"); }
  // Writes bbs.yaml and starts the mailer with it.
  void Launch(const std::string& yaml);
  // Launches with yaml_for(port) for a free port until the inbound listener
  // is up there (another port when one was taken meanwhile, five tries);
  // the port, or 0 after a test failure.
  int LaunchListening(const std::function<std::string(int port)>& yaml_for);
  // The mailer's log rows of a level whose message is LIKE like.
  std::int64_t LogCount(const std::string& level, const std::string& like);
  // Every log row, "level message" a line.
  std::string Logs();

  TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Process> mailer_;

 private:
  std::vector<std::string> peers_;
};

}  // namespace quorvalis::testing
