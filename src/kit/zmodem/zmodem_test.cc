/*
 * Tests transfers with a shell script in place of the external program, so no real protocol is
 * spoken. Each script acts on its arguments, its exit status or the target directory, and the test
 * then checks the returned Transfer together with what reached the other end of the connection.
 * Receive finds new files by comparing directory listings from before and after, so the scripts
 * only need to create files.
 */
#include "kit/zmodem/zmodem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "testing/fake_sexyz.h"
#include "testing/pair_conn.h"
#include "testing/testing.h"

namespace quorvalis::zmodem {
namespace {

// The stand-in writes its arguments next to itself.
std::string Args(const testing::FakeSexyz& prog) { return prog.FirstLine("args"); }

TEST(ZmodemTest, CommandLinesAndRawModeFollowTheTransport) {
  testing::TempDir dir;
  // The script saves its arguments in a file beside itself, where Args finds them after the
  // transfer has ended.
  testing::FakeSexyz prog("echo \"$@\" > \"$(dirname \"$0\")/args\"");
  {
    testing::TelnetPairConn telnet;
    Transfer t = Send(telnet, "/srv/files/a.zip");
    EXPECT_TRUE(t.Err.ok()) << t.Err.Text();
    EXPECT_EQ(Args(prog), "-telnet -8 sz /srv/files/a.zip");
    EXPECT_EQ(telnet.raw_log, "on off ");
    EXPECT_FALSE(telnet.deadline_set);
  }
  {
    testing::PairConn ssh;
    // Receive strips all trailing slashes and adds one back, so the program sees a single slash
    // here.
    Transfer t = Receive(ssh, dir.path() + "///");
    EXPECT_TRUE(t.Err.ok()) << t.Err.Text();
    EXPECT_EQ(Args(prog), "-8 rz " + dir.path() + "/");
  }
}

TEST(ZmodemTest, FailureCarriesTheProgramsReason) {
  // Trimmed standard error is appended after a colon; with none, the bare text of ErrFailed
  // remains. The error kind is the same in both cases.
  struct Case {
    std::string script, text;
  } cases[] = {
      {"echo '  sz: cancelled by remote  ' >&2; exit 1",
       "zmodem: transfer did not complete: sz: cancelled by remote"},
      {"exit 1", "zmodem: transfer did not complete"},
  };
  for (const Case& c : cases) {
    testing::FakeSexyz prog(c.script);
    testing::PairConn conn;
    Transfer t = Send(conn, "/x");
    EXPECT_TRUE(Is(t.Err, ErrFailed)) << c.script;
    EXPECT_EQ(t.Err.Text(), c.text);
  }
}

TEST(ZmodemTest, ReceiveReportsOnlyNewRegularFilesSorted) {
  testing::TempDir dir;
  std::ofstream(dir.Join("old.txt")) << "x";
  // The arguments are -8, rz and the directory, so $3 is the directory. old.txt is rewritten but
  // its name was there before, and sub is not a regular file, so neither may be reported.
  testing::FakeSexyz prog(
      "cd \"$3\" && echo b > b.txt && echo a > a.txt && echo y > old.txt && mkdir sub && "
      "echo B > B.TXT");
  testing::PairConn conn;
  Transfer t = Receive(conn, dir.path());
  ASSERT_TRUE(t.Err.ok()) << t.Err.Text();
  // Byte order puts upper case first: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(t.Names, (std::vector<std::string>{"B.TXT", "a.txt", "b.txt"}));
}

// Bytes in the regular files of dir.
std::uint64_t DirBytes(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

TEST(ZmodemTest, ReceiveStopsAtItsLimitsAndKeepsNothing) {
  // The limits are passed by small margins: 3000 + 2000 bytes exceed 4000, and 1000000 - 5000 =
  // 995000 free is below the required 996000. The scripts that must still be running end in exec,
  // so that sleep replaces the shell and no separate child outlives it.
  struct Case {
    std::string name, script;
    std::uint64_t max_bytes, min_free;
    std::string error;  // empty: received in full
    // kEither is for a program that may end before the watch looks: the cancel sequence is sent
    // only when the watch itself stopped the transfer, not when the final check finds the excess.
    enum { kNo, kYes, kEither } cancel_sent;
  } cases[] = {
      {"within the limits", "cd \"$3\" && head -c 3000 /dev/zero > a.bin", 4000, 1000, "",
       Case::kNo},
      // Still sending when the watch looks: stopped and cancelled.
      {"too large while running",
       "cd \"$3\" && head -c 3000 /dev/zero > a.bin && head -c 2000 /dev/zero > b.bin && "
       "exec sleep 20",
       4000, 0, "zmodem: upload larger than allowed: more than 4.0 kB", Case::kYes},
      {"disk filling while running", "cd \"$3\" && head -c 5000 /dev/zero > a.bin && exec sleep 20",
       0, 1'000'000 - 4000,
       "zmodem: not enough free disk space: 995 kB free, 996 kB must stay free", Case::kYes},
      // Usually over before the watch looks; the final look refuses it.
      {"too large at the end", "cd \"$3\" && head -c 5000 /dev/zero > a.bin", 4000, 0,
       "zmodem: upload larger than allowed: more than 4.0 kB", Case::kEither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // At 9000 bytes this file alone is over the 4000 limit, so the first case passes only if
    // earlier files are left out of the total.
    std::ofstream(dir.Join("old.txt")) << std::string(9000, 'x');  // not this transfer's
    testing::FakeSexyz prog(c.script);
    testing::PairConn conn;
    ReceiveLimits limits;
    limits.MaxBytes = c.max_bytes;
    limits.MinFreeBytes = c.min_free;
    // A disk of 1 MB that the files already there do not count against.
    limits.FreeBytes = [&](const std::string& path) -> Result<std::uint64_t> {
      // Taking off old.txt's 9000 bytes leaves only what the transfer wrote; the unsigned
      // difference relies on that file staying in place.
      return 1'000'000 - (DirBytes(path) - 9000);
    };
    Transfer t = Receive(conn, dir.path(), limits);
    if (c.error.empty()) {
      EXPECT_TRUE(t.Err.ok()) << t.Err.Text();
      EXPECT_EQ(t.Names, (std::vector<std::string>{"a.bin"}));
      continue;
    }
    EXPECT_EQ(t.Err.Text(), c.error);
    EXPECT_TRUE(Is(t.Err, c.min_free > 0 ? ErrDiskFull : ErrTooLarge));
    EXPECT_TRUE(t.Names.empty());
    EXPECT_EQ(t.Leftover, "");
    EXPECT_EQ(DirBytes(dir.path()), 9000u);  // only what was there before
    (void)conn.Close();
    std::string seen;
    // One deadline for the whole loop, so that a connection that does not report its end cannot
    // hang the test.
    conn.Caller().SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    char buf[256];
    for (auto n = conn.Caller().Read(buf); n.ok(); n = conn.Caller().Read(buf)) {
      seen.append(buf, *n);
    }
    if (c.cancel_sent != Case::kEither) {
      EXPECT_EQ(seen.find(kCancelSequence) != std::string::npos, c.cancel_sent == Case::kYes);
    }
  }
}

TEST(ZmodemTest, ReceiveWithTooLittleFreeSpaceStartsNothing) {
  testing::TempDir dir;
  testing::FakeSexyz prog("touch \"$3/started\"");
  testing::TelnetPairConn conn;
  ReceiveLimits limits;
  limits.MinFreeBytes = 100'000;
  // Half of the required space, so Receive returns from its first check, before the bridge could
  // switch the connection to raw mode.
  limits.FreeBytes = [](const std::string&) -> Result<std::uint64_t> { return 50'000; };
  Transfer t = Receive(conn, dir.path(), limits);
  EXPECT_TRUE(Is(t.Err, ErrDiskFull));
  EXPECT_EQ(t.Err.Text(), "zmodem: not enough free disk space: 50 kB free, 100 kB must stay free");
  EXPECT_FALSE(FileExists(dir.Join("started")));
  EXPECT_EQ(conn.raw_log, "");
}

TEST(ZmodemTest, MissingProgramStartsNoTransfer) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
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
  // The directory is listed before the program is started, so this error does not depend on PATH.
  EXPECT_TRUE(Receive(conn, empty.Join("missing")).Err.Text().starts_with("zmodem: listing "));
}

}  // namespace
}  // namespace quorvalis::zmodem
