// The running board for tests that drive it from outside: the real bbs binary
// in a temporary directory, with its database and a configuration written
// there, listening on free 127.0.0.1 ports, and the scripted callers' steps
// every suite takes (registering, logging in). A suite's fixture derives from
// BoardTest and starts the board with the settings it needs.
//
// Thread-safety: a fixture belongs to its test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "testing/caller.h"
#include "testing/testing.h"

namespace quorvalis::testing {

// The last line of the message area lightbar, once it is drawn.
inline const std::string kLightbarHint = "[Up/Down] Move   [Enter] Select   [Q] Back\x1b[0m";

// The last screen shown: from the last start marker up to the end of what
// was seen ("" without one).
inline std::string LastScreen(const std::string& seen, const std::string& start) {
  size_t at = seen.rfind(start);
  return at == std::string::npos ? std::string() : seen.substr(at);
}

// Which listeners the board opens.
enum class Listeners { kTelnet, kSsh, kTelnetAndSsh };

struct BoardSetup {
  // Lines added to the bbs section, such as "  sysop: Sam Sysop\n".
  std::string bbs_keys{};
  // Sections after the listeners' (security, doors, ...).
  std::string extra{};
  // The only screen in the board's own screens directory; without one the
  // board shows the shipped screens.
  std::optional<std::string> welcome = "Hello from {BBSNAME}\r\n";
  Listeners listeners = Listeners::kTelnet;
  // Lines added to the telnet section, such as "  max_connections: 2\n".
  std::string telnet_keys{};
  // The web section: off unless a test asks (it would take :8080).
  std::string web = "web:\n  enabled: false\n";
};

class BoardTest : public ::testing::Test {
 protected:
  // Starts the board, opens its database and waits until no node is taken;
  // call it inside ASSERT_NO_FATAL_FAILURE.
  void StartBoard(const BoardSetup& setup = {});
  // The configuration StartBoard writes for setup with the first listener on
  // port (the welcome screen is written by StartBoard), for a suite that
  // starts the board itself.
  std::string BoardConfig(const BoardSetup& setup, int port);

  // The Telnet listener's address.
  std::string Addr() const;
  std::string Config() const { return tmp_.Join("bbs.yaml"); }
  std::string DbPath() const { return tmp_.Join("data/q.sqlite"); }
  // The first column of the first row of a query: -1 or "<none>" without one.
  std::int64_t Int(const std::string& sql);
  std::string Text(const std::string& sql);

  // A scripted caller at the handle prompt signs up; returns once the board
  // has said "Account created. Welcome, <handle>!".
  void Register(Caller& c, const std::string& handle, const std::string& password = "secret1");
  // A scripted caller at the handle prompt gives its handle and password.
  void Login(Caller& c, const std::string& handle, const std::string& password = "secret1");
  // A caller at the main menu opens the message area lightbar.
  void OpenAreas(Caller& c, const std::string& handle);

  TempDir tmp_;
  int port_ = 0;      // the first listener's: Telnet, or SSH alone
  int ssh_port_ = 0;  // SSH's
  std::unique_ptr<Process> bbs_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace quorvalis::testing
