// Debian's telnet client against our Telnet server and terminal, through a
// pseudo-terminal driven by expect: what the client shows is exactly what the
// server wrote, and the server learns the client's terminal and window size.
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

TEST(TelnetClient, DebianTelnetSeesScreenAndServerLearnsTerminal) {
  // scripts/install-deps.sh installs both; a missing one is a broken setup, not a skip.
  ASSERT_FALSE(LookPath("telnet").empty()) << "telnet is not installed";
  ASSERT_FALSE(LookPath("expect").empty()) << "expect is not installed";
  testing::TempDir dir;
  testing::Process server({TELNET_SCREEN_SERVER, "127.0.0.1:0"}, dir.path(),
                          dir.Join("server.log"));
  std::string addr;
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::string log = testing::ReadAll(dir.Join("server.log"));
    const size_t at = log.find("listening ");
    if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
    addr = log.substr(at + 10, log.find('\n', at) - at - 10);
    return true;
  }));
  const std::string port = addr.substr(addr.rfind(':') + 1);

  testing::Process client({LookPath("expect"), TELNET_CLIENT_SCRIPT, port, dir.Join("transcript")},
                          dir.path(), dir.Join("expect.log"));
  EXPECT_EQ(client.Wait(30s), 0) << testing::ReadAll(dir.Join("expect.log"));
  const std::string got = testing::ReadAll(dir.Join("transcript"));

  // The screen arrives byte for byte: colours, CP437 box bytes, and the data
  // byte 255 that travelled as IAC IAC.
  EXPECT_NE(got.find("\x1b[2J\x1b[1;36mQuorvalis test screen\x1b[0m\r\n\xC9\xCD\xBB\xFF\r\nName: "),
            std::string::npos);
  // Echo, masking, and what negotiation taught the server: telnet reports
  // $TERM (in upper case) and the terminal's 132x50.
  EXPECT_NE(got.find("Name: alice\r\nPassword: ******\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Hello alice, term=XTERM-256COLOR size=132x50 usable=79 password=6 bytes\r\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("Press a key: Key: up\r\nBye\r\n"), std::string::npos) << got;
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace quorvalis
