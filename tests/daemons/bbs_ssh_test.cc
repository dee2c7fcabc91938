// A caller over OpenSSH against the running bbs: the welcome screen,
// registration and logoff, the host key created once and kept, and the stop
// line an SSH caller reads when the board is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

class BbsSsh : public testing::BoardTest {
 protected:
  // Starts the board on a free port, with the shipped screens.
  void Start() { StartBoard({.welcome = std::nullopt, .listeners = testing::Listeners::kSsh}); }
  std::string KeyPath() { return tmp_.Join("data/ssh_host_key"); }

  // Runs an expect script; returns its exit status and output.
  int Expect(const std::string& script, std::string* out) {
    std::string path = tmp_.Join("session.exp");
    EXPECT_TRUE(WriteFile(path, script).ok());
    testing::Process p({"/usr/bin/expect", path}, tmp_.path(), tmp_.Join("expect.out"));
    int status = p.Wait(std::chrono::seconds(60));
    *out = testing::ReadAll(tmp_.Join("expect.out"));
    return status;
  }

  std::string SshLine(const std::string& extra) {
    return Sprintf(
        "spawn sshpass -p anything ssh -tt -p %d -o StrictHostKeyChecking=%s -o "
        "UserKnownHostsFile=%s caller@127.0.0.1\n",
        ssh_port_, extra.empty() ? "no" : "yes", extra.empty() ? tmp_.Join("known_hosts") : extra);
  }
};

TEST_F(BbsSsh, RegisterAndLogOffOverSshWithAKeptHostKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out;
  int status = Expect("set timeout 20\n" + SshLine("") +
                          "expect \"Enter your handle: \"\nsend \"sam\\r\"\n"
                          "expect \"(Y/n) \"\nsend \"\\r\"\n"
                          "expect \"chars): \"\nsend \"secret9\\r\"\n"
                          "expect \"password: \"\nsend \"secret9\\r\"\n"
                          "expect \"Real name: \"\nsend \"Sam S\\r\"\n"
                          "expect \"sam> \" { send \"g\\r\" } timeout { exit 2 }\n"
                          "expect \"Thanks for calling Test Board\" {} timeout { exit 3 }\n"
                          "expect eof\nputs \"\\nDONE\"\n",
                      &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  EXPECT_NE(testing::ReadAll(tmp_.Join("bbs.err")).find("[info] [ssh] node 1: sam logged in"),
            std::string::npos);

  // The key file: Ed25519 with its comment, private to the board.
  testing::Process keygen({"/usr/bin/ssh-keygen", "-l", "-f", KeyPath()}, tmp_.path(),
                          tmp_.Join("keygen.out"));
  EXPECT_EQ(keygen.Wait(), 0);
  std::string fp = testing::ReadAll(tmp_.Join("keygen.out"));
  EXPECT_NE(fp.find("quorvalis bbs host key (ED25519)"), std::string::npos) << fp;

  // A second start presents the same key: strict checking against the first
  // session's known_hosts still lets the caller in.
  bbs_.reset();
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string known = *ReadFile(tmp_.Join("known_hosts"));
  // known_hosts names the port, which may differ now: keep only the key.
  auto fields = Split(known.substr(0, known.find('\n')), " ");
  ASSERT_GE(fields.size(), 3u);
  ASSERT_TRUE(WriteFile(tmp_.Join("strict_hosts"),
                        Sprintf("[127.0.0.1]:%d %s %s\n", ssh_port_, fields[1], fields[2]))
                  .ok());
  // ssh refusing a changed key ends before the prompt: that must not pass.
  status = Expect("set timeout 20\n" + SshLine(tmp_.Join("strict_hosts")) +
                      "expect \"Enter your handle: \" {} timeout { exit 2 } eof { exit 3 }\n"
                      "puts \"\\nDONE\"\n",
                  &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  testing::Process again({"/usr/bin/ssh-keygen", "-l", "-f", KeyPath()}, tmp_.path(),
                         tmp_.Join("keygen-again.out"));
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(testing::ReadAll(tmp_.Join("keygen-again.out")), fp);
}

// SIGTERM with a caller online over SSH: the caller reads the stop line (the
// setting's text) before the session ends, and the board exits 0 with nobody
// left in the node table.
TEST_F(BbsSsh, SigtermTellsTheSshCallerTheStopLine) {
  const std::string line = "Back after the upgrade, at six.";
  ASSERT_NO_FATAL_FAILURE(StartBoard({.bbs_keys = "  shutdown_message: " + line + "\n",
                                      .welcome = std::nullopt,
                                      .listeners = testing::Listeners::kSsh}));
  std::string out;
  // The signal goes from the script once the caller sits at the menu, so the
  // line must arrive on a session that is logged in and idle.
  int status = Expect(Sprintf("set timeout 20\n%s"
                              "expect \"Enter your handle: \"\nsend \"sam\\r\"\n"
                              "expect \"(Y/n) \"\nsend \"\\r\"\n"
                              "expect \"chars): \"\nsend \"secret9\\r\"\n"
                              "expect \"password: \"\nsend \"secret9\\r\"\n"
                              "expect \"Real name: \"\nsend \"Sam S\\r\"\n"
                              "expect \"sam> \" {} timeout { exit 2 }\n"
                              "exec kill -TERM %d\n"
                              "expect \"\\r\\n%s\\r\\n\" {} timeout { exit 3 } eof { exit 4 }\n"
                              "expect eof {} timeout { exit 5 }\n"
                              "puts \"\\nDONE\"\n",
                              SshLine(""), bbs_->pid(), line),
                      &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  EXPECT_EQ(bbs_->Wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_NE(testing::ReadAll(tmp_.Join("bbs.err")).find("bbs daemon stopped"), std::string::npos);
}

}  // namespace
}  // namespace quorvalis
