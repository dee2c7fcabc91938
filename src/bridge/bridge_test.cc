/*
 * Runs real shell scripts through bridge::Run, with a socket pair standing in for the caller's
 * connection. Run blocks, so each test that plays the caller does it on a second thread and joins
 * that before checking the Outcome. Together the tests cover copying both ways, returned input,
 * hang-up, processes that leave the group, descriptor passing, output filtering and failed starts.
 */
#include "bridge/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>

#include "base/children.h"
#include "base/net.h"
#include "testing/testing.h"

namespace quorvalis::bridge {
namespace {

using namespace std::chrono_literals;

// The board's side of a caller connection over a socket pair, with the
// optional abilities a Telnet session offers, recording how they were used.
class PairConn final : public Conn, public RawModer, public ReadDeadliner {
 public:
  explicit PairConn(int fd) : tcp_(fd) {}
  Result<size_t> Read(std::span<char> buf) override { return tcp_.Read(buf); }
  Result<size_t> Write(std::string_view data) override { return tcp_.Write(data); }
  Error Close() override { return tcp_.Close(); }
  std::string RemoteAddr() const override { return "pair"; }
  std::string TermType() const override { return "ANSI"; }
  std::pair<int, int> WindowSize() const override { return {80, 24}; }
  std::string Protocol() const override { return "telnet"; }
  void SetRawMode(bool raw) override { raw_log += raw ? "on " : "off "; }
  // Passes the deadline on as well as noting it, because the bridge's reader relies on real
  // timeouts to notice that the child has ended. deadline_set reflects the latest call, so false
  // after a run means the deadline was cleared.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    deadline_set = t.has_value();
    tcp_.SetReadDeadline(t);
  }

  std::string raw_log;
  bool deadline_set = false;

 private:
  TcpConn tcp_;
};

// A caller on the other end of the pair.
struct Fixture {
  Fixture() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    board = std::make_unique<PairConn>(sv[0]);
    caller = std::make_unique<TcpConn>(sv[1]);
    // Bounds the caller's reads, so a bridge that delivers nothing makes a test fail instead of
    // hang.
    caller->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  }
  // Reads until the text seen so far contains want (or fails).
  std::string ReadUntil(std::string_view want) {
    // Returns everything read, which can run past want if more arrived in the same chunk. On a
    // read error or timeout it returns what it has, and the caller's comparison then fails.
    std::string got;
    char buf[256];
    while (got.find(want) == std::string::npos) {
      Result<size_t> n = caller->Read(buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    return got;
  }
  std::unique_ptr<PairConn> board;
  std::unique_ptr<TcpConn> caller;
};

Options Sh(std::string script) {
  Options opt;
  opt.Argv = {"/bin/sh", "-c", std::move(script)};
  return opt;
}

// Counts a zombie as gone, since it has ended and only waits for its parent to collect it. The
// state letter sits two characters after the last ')', as in "123 (sleep) Z 1"; searching from the
// end copes with a ')' inside the program name.
bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The script waits in read after printing "ready", so the first ReadUntil sees that line alone and
// the second starts at "got ping". Exit code 3 counts as exited but not as succeeded.
TEST(BridgeTest, CopiesBothWaysAndEndsWithTheChild) {
  Fixture f;
  std::thread caller([&] {
    EXPECT_EQ(f.ReadUntil("ready\n"), "ready\n");
    ASSERT_TRUE(f.caller->Write("ping\n").ok());
    EXPECT_EQ(f.ReadUntil("pong\n"), "got ping\npong\n");
  });
  Result<Outcome> out = bridge::Run(
      *f.board, Sh("echo ready; read l; echo \"got $l\"; echo warn >&2; echo pong; exit 3"));
  caller.join();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_TRUE(out->Exited());
  EXPECT_EQ(out->ExitCode(), 3);
  EXPECT_FALSE(out->HungUp);
  EXPECT_FALSE(out->Succeeded());
  EXPECT_EQ(out->Stderr, "warn\n");
  EXPECT_EQ(out->Leftover, "");
  EXPECT_EQ(f.board->raw_log, "on off ");
  // Run clears the read deadline before it returns, so the session's next read is not cut short.
  EXPECT_FALSE(f.board->deadline_set);
}

// dd with bs=1 takes exactly the bytes it counts, where a buffering reader might swallow more. The
// first dd uses up "12345" and the second "ab", so "cdef" must come back, whether it was queued in
// the socket or still held by the reader.
TEST(BridgeTest, HandsBackWhatTheChildNeverRead) {
  Fixture f;
  std::thread caller([&] {
    ASSERT_TRUE(f.caller->Write("12345").ok());
    EXPECT_EQ(f.ReadUntil("done\n"), "done\n");
    // Typed after the child read its last byte: all but two bytes are left.
    ASSERT_TRUE(f.caller->Write("abcdef").ok());
  });
  Result<Outcome> out =
      bridge::Run(*f.board, Sh("dd bs=1 count=5 of=/dev/null 2>/dev/null; echo done; "
                               "dd bs=1 count=2 of=/dev/null 2>/dev/null"));
  caller.join();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_TRUE(out->Succeeded());
  EXPECT_EQ(out->Leftover, "cdef");
}

// The background sleep shares the shell's process group, so it shows whether the signal reaches
// the group and not just the child. Closing the caller's end makes the bridge's read fail, which
// starts the termination.
TEST(BridgeTest, CallerHangUpKillsTheWholeGroupAndReapsTheChild) {
  Fixture f;
  int child = 0, grandchild = 0;
  std::thread caller([&] {
    const std::string pids = f.ReadUntil("\n");
    ASSERT_EQ(std::sscanf(pids.c_str(), "%d %d", &child, &grandchild), 2) << pids;
    ASSERT_TRUE(f.caller->Close().ok());
  });
  Result<Outcome> out = bridge::Run(*f.board, Sh("sleep 100 & echo $$ $!; wait"));
  caller.join();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_TRUE(out->HungUp);
  EXPECT_FALSE(out->Succeeded());
  EXPECT_EQ(::kill(child, 0), -1);  // reaped, not a zombie
  // The grandchild is not the test's own child to collect, so its end is polled for and a zombie
  // is accepted.
  EXPECT_TRUE(testing::WaitFor([&] { return ProcessGone(grandchild); }));
}

// The inner shell runs in its own session, out of reach of a signal to the child's group. It sends
// its process id through a FIFO, and the child blocks on that, so the escape has happened before
// the child ends. exec keeps the same id for the sleep.
TEST(BridgeTest, WhatLeftTheGroupWithSetsidEndsWithTheChild) {
  // Only a subreaper gets such a process back (the board is one).
  ASSERT_TRUE(BecomeSubreaper().ok());
  Fixture f;
  int escaped = 0;
  std::thread caller([&] {
    const std::string pid = f.ReadUntil("\n");
    ASSERT_EQ(std::sscanf(pid.c_str(), "%d", &escaped), 1) << pid;
  });
  // The child passes on who that is before it ends.
  Result<Outcome> out = bridge::Run(
      *f.board, Sh("f=$(mktemp -u) && mkfifo $f && "
                   "(setsid sh -c \"echo \\$\\$ >$f; exec sleep 600\" </dev/null >/dev/null &) && "
                   "read p <$f && rm $f && echo $p"));
  caller.join();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_TRUE(out->Succeeded());
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(ProcessGone(escaped));
  // Keeps a failed run from leaving a ten-minute sleep behind.
  if (!ProcessGone(escaped)) ::kill(escaped, SIGKILL);
}

TEST(BridgeTest, ChildGetsOnlyTheDescriptorsItIsGiven) {
  // Open without close-on-exec, as one the board inherited from whoever
  // started it.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 200);
  // F_DUPFD returns the lowest free descriptor from 200 up and leaves close-on-exec off on the
  // copy, so a plain exec would pass it on.
  ASSERT_GE(leaked, 200);
  Fixture f;
  Options opt =
      Sh("for fd in 0 1 2 3 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; "
         "echo end");
  // Accounts for the 3 in the expected output; 0 and 1 are the same socket, 2 is the capture pipe,
  // and 200 must not show up.
  opt.ConnFd = 3;
  std::string got;
  std::thread caller([&] { got = f.ReadUntil("end\n"); });
  Result<Outcome> out = bridge::Run(*f.board, opt);
  caller.join();
  ::close(leaked);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(got, "0 1 2 3 end\n");
}

class Upper final : public OutputFilter {
 public:
  std::string Filter(std::string_view chunk) override {
    std::string s(chunk);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // The "!" appears nowhere in the script's output, so seeing it last shows that Flush ran after
  // the final chunk.
  std::string Flush() override { return "!"; }
};

TEST(BridgeTest, OffersTheCallerOnAChosenDescriptorThroughTheFilter) {
  Fixture f;
  Upper upper;
  // Both writes go to descriptor 3, because standard output is not the caller in kNull mode. pwd
  // also proves the working directory, reaching the caller as "/TMP" once filtered.
  Options opt = Sh("printf 'door on 3' >&3; pwd >&3");
  opt.Stdio = StdioMode::kNull;
  opt.ConnFd = 3;
  opt.Filter = &upper;
  opt.Dir = "/tmp";
  opt.Env = std::vector<std::string>{"PATH=/bin:/usr/bin"};
  std::string got;
  std::thread caller([&] { got = f.ReadUntil("!"); });
  Result<Outcome> out = bridge::Run(*f.board, opt);
  caller.join();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_TRUE(out->Succeeded()) << out->Stderr;
  EXPECT_EQ(got, "DOOR ON 3/TMP\n!");
}

// The two cases fail at different points: the unknown program in the PATH lookup, before anything
// is created, and the bad directory while the child is being started.
TEST(BridgeTest, StartFailuresStartNothing) {
  Fixture f;
  Options missing_opt;
  missing_opt.Argv = {"quorvalis-no-such-program"};
  Result<Outcome> missing = bridge::Run(*f.board, missing_opt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "exec: \"quorvalis-no-such-program\": executable file not found in $PATH");
  Options bad_dir = Sh("true");
  bad_dir.Dir = "/nonexistent/dir";
  Result<Outcome> chdir = bridge::Run(*f.board, bad_dir);
  ASSERT_FALSE(chdir.ok());
  EXPECT_EQ(chdir.error().Text(), "chdir /nonexistent/dir: no such file or directory");
  // Raw mode is switched on only after a successful start, so neither failure may touch the
  // connection's mode.
  EXPECT_EQ(f.board->raw_log, "");
}

}  // namespace
}  // namespace quorvalis::bridge
