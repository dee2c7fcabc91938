/*
 * Writes a configuration for the real board, launches it through testing::StartBoard and leaves
 * the fixture holding a live process and an open database. BoardTest::StartBoard sets port_, bbs_
 * and db_, which the address and query helpers read, so it has to succeed before they are used.
 * The scripted steps drive the board through a Caller by sending input and expecting screen text,
 * while Int and Text look directly into the database.
 */
#include "testing/running_board.h"

#include "base/files.h"
#include "base/format.h"

namespace quorvalis::testing {

std::string BoardTest::BoardConfig(const BoardSetup& setup, int port) {
  const std::string repo = RepoRoot();
  const std::string screens = setup.welcome ? tmp_.Join("screens") : repo + "/configs/screens";
  const std::string key = tmp_.Join("data/ssh_host_key");
  std::string listeners;
  switch (setup.listeners) {
    case Listeners::kTelnet:
      // telnet_keys lands right after the addr line, so its text must bring its own two-space
      // indent and final newline or the YAML breaks.
      listeners = Sprintf("telnet:\n  addr: 127.0.0.1:%d\n%sssh:\n  enabled: false\n", port,
                          setup.telnet_keys);
      break;
    case Listeners::kSsh:
      listeners =
          Sprintf("telnet:\n  enabled: false\nssh:\n  addr: 127.0.0.1:%d\n  host_key_path: %s\n",
                  port, key);
      break;
    case Listeners::kTelnetAndSsh:
      // Each port attempt calls BoardConfig again, so ssh_port_ ends up matching the configuration
      // written last.
      ssh_port_ = FreePort();
      listeners = Sprintf(
          "telnet:\n  addr: 127.0.0.1:%d\n%sssh:\n  addr: 127.0.0.1:%d\n  host_key_path: %s\n",
          port, setup.telnet_keys, ssh_port_, key);
      break;
  }
  return Sprintf(
      "bbs:\n  name: Test Board\n  menus_dir: %s/configs/menus\n  screens_dir: %s\n%s"
      "database:\n  path: %s\n%s%s",
      repo, screens, setup.bbs_keys, DbPath(), listeners + setup.web, setup.extra);
}

void BoardTest::StartBoard(const BoardSetup& setup) {
  if (setup.welcome) {
    ASSERT_TRUE(MkdirAll(tmp_.Join("screens"), 0755).ok());
    ASSERT_TRUE(WriteFile(tmp_.Join("screens/welcome.ans"), *setup.welcome).ok());
  }
  std::string why;
  bbs_ = testing::StartBoard(
      tmp_, [&](int port) { return BoardConfig(setup, port); }, &port_, &why);
  ASSERT_NE(bbs_, nullptr) << why;
  if (setup.listeners == Listeners::kSsh) ssh_port_ = port_;
  auto d = db::Open(DbPath());
  ASSERT_TRUE(d.ok());
  db_ = std::move(*d);
  // The starter's probe connection holds a node until the board notices it left.
  ASSERT_TRUE(WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 0; }));
  // The starter watches only the first port, here Telnet's, so SSH may still be coming up; the
  // board's log tells when it is ready.
  if (setup.listeners == Listeners::kTelnetAndSsh) {
    ASSERT_TRUE(WaitFor([&] {
      return ReadAll(tmp_.Join("bbs.err")).find("ssh server listening") != std::string::npos;
    }));
  }
}

std::string BoardTest::Addr() const { return Sprintf("127.0.0.1:%d", port_); }

std::int64_t BoardTest::Int(const std::string& sql) {
  std::int64_t n = -1;
  (void)db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); });
  return n;
}

std::string BoardTest::Text(const std::string& sql) {
  std::string s = "<none>";
  (void)db_->QueryRow(sql, [&](const db::Row& r) { s = r.Text(0); });
  return s;
}

void BoardTest::Register(Caller& c, const std::string& handle, const std::string& password) {
  ASSERT_TRUE(c.Expect("Enter your handle: "));
  ASSERT_TRUE(c.SignUp(handle, password));
  ASSERT_TRUE(c.Expect("Account created. Welcome, " + handle + "!"));
}

// Returns right after sending the password: the caller has to expect whatever the board answers.
void BoardTest::Login(Caller& c, const std::string& handle, const std::string& password) {
  ASSERT_TRUE(c.Expect("Enter your handle: "));
  c.Send(handle);
  ASSERT_TRUE(c.Expect("Password: "));
  c.Send(password);
}

void BoardTest::OpenAreas(Caller& c, const std::string& handle) {
  c.Send("M");
  EXPECT_TRUE(c.Expect(handle + "> "));
  c.Send("A");
  EXPECT_TRUE(c.Expect(kLightbarHint));
}

}  // namespace quorvalis::testing
