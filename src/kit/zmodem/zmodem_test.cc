#include "kit/zmodem/zmodem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/files.h"
#include "testing/pair_conn.h"
#include "testing/testing.h"

namespace quorvalis::zmodem {
namespace {

// Puts a stand-in sexyz (a shell script) first on PATH for one test.
class FakeProgram {
 public:
  explicit FakeProgram(const std::string& script) : old_path_(getenv("PATH")) {
    const std::string path = bin_.Join("sexyz");
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  ~FakeProgram() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string ArgsFile() const { return bin_.Join("args"); }
  std::string Args() const {
    std::ifstream in(ArgsFile());
    std::string s;
    std::getline(in, s);
    return s;
  }

 private:
  testing::TempDir bin_;
  std::string old_path_;
};

TEST(ZmodemTest, CommandLinesAndRawModeFollowTheTransport) {
  testing::TempDir dir;
  FakeProgram prog("echo \"$@\" > \"$(dirname \"$0\")/args\"");
  {
    testing::TelnetPairConn telnet;
    Transfer t = Send(telnet, "/srv/files/a.zip");
    EXPECT_TRUE(t.Err.ok()) << t.Err.Text();
    EXPECT_EQ(prog.Args(), "-telnet -8 sz /srv/files/a.zip");
    EXPECT_EQ(telnet.raw_log, "on off ");
    EXPECT_FALSE(telnet.deadline_set);
  }
  {
    testing::PairConn ssh;
    Transfer t = Receive(ssh, dir.path() + "///");
    EXPECT_TRUE(t.Err.ok()) << t.Err.Text();
    EXPECT_EQ(prog.Args(), "-8 rz " + dir.path() + "/");
  }
}

TEST(ZmodemTest, FailureCarriesTheProgramsReason) {
  struct Case {
    std::string script, text;
  } cases[] = {
      {"echo '  sz: cancelled by remote  ' >&2; exit 1",
       "zmodem: transfer did not complete: sz: cancelled by remote"},
      {"exit 1", "zmodem: transfer did not complete"},
  };
  for (const Case& c : cases) {
    FakeProgram prog(c.script);
    testing::PairConn conn;
    Transfer t = Send(conn, "/x");
    EXPECT_TRUE(Is(t.Err, ErrFailed)) << c.script;
    EXPECT_EQ(t.Err.Text(), c.text);
  }
}

TEST(ZmodemTest, ReceiveReportsOnlyNewRegularFilesSorted) {
  testing::TempDir dir;
  std::ofstream(dir.Join("old.txt")) << "x";
  FakeProgram prog(
      "cd \"$3\" && echo b > b.txt && echo a > a.txt && echo y > old.txt && mkdir sub && "
      "echo B > B.TXT");
  testing::PairConn conn;
  Transfer t = Receive(conn, dir.path());
  ASSERT_TRUE(t.Err.ok()) << t.Err.Text();
  EXPECT_EQ(t.Names, (std::vector<std::string>{"B.TXT", "a.txt", "b.txt"}));
}

TEST(ZmodemTest, MissingProgramStartsNoTransfer) {
  const std::string old_path = getenv("PATH");
  testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  testing::TelnetPairConn conn;
  Transfer sent = Send(conn, "/x");
  Transfer received = Receive(conn, empty.path());
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(sent.Err.Text(),
            "zmodem: starting sexyz sz: exec: \"sexyz\": executable file not found in $PATH");
  EXPECT_EQ(received.Err.Text(),
            "zmodem: starting sexyz rz: exec: \"sexyz\": executable file not found in $PATH");
  EXPECT_EQ(conn.raw_log, "");
  EXPECT_TRUE(Receive(conn, empty.Join("missing")).Err.Text().starts_with("zmodem: listing "));
}

}  // namespace
}  // namespace quorvalis::zmodem
