/*
 * Exercises door launching from the bottom up: drop file text, command lines, lock files, output
 * filters, key conversion, and finally whole runs with a shell script as the door. Caller supplies
 * the session that tests alter, and its values reappear in the expected files and output. The run
 * tests combine it with a script from ScriptDoor and an in-memory connection, typing into one side
 * and reading the door's output from the other. Where a key or hangup must arrive while Run is
 * blocking, a second thread waits for the door's output first. That connection is then shared, so
 * its mutex guards it and the thread is joined before the test ends.
 */
#include "doors/doors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::doors {
namespace {

using testing::TempDir;

// LastCall is left unset, which makes dosDate fall back to today. The numbers differ from one
// another so that a swapped field shows: 60 minutes must turn up as 3600 seconds, and node 4 must
// not be confused with access level 20.
Session Caller() {
  Session s;
  s.RealName = "alice";
  s.Handle = "alice";
  s.AccessLevel = 20;
  s.TimeLeftMinutes = 60;
  s.Node = 4;
  s.UserID = 7;
  s.TotalCalls = 12;
  s.BBSName = "Test Board";
  s.SysopName = "Sam Q Sysop";
  return s;
}

// Splits a drop file into its lines and checks the line ends on the way. With CRLF, "a\r\nb\r\n"
// splits into "a", "b" and an empty piece, which is removed. An unreadable file gives no lines, so
// callers that index into the result first assert its size.
std::vector<std::string> FileLines(const std::string& path, std::string_view end) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data.ok()) << path;
  if (!data) return {};
  EXPECT_TRUE(data->ends_with(end)) << "last line must end with the line end";
  auto lines = Split(*data, end);
  lines.pop_back();  // after the final line end
  for (const auto& l : lines) {
    // Splitting on CRLF leaves a lone CR or LF inside a piece, and splitting on LF leaves the CR
    // of a CRLF, so this catches mixed line ends in either kind of file.
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << "stray line break in " << Quote(l);
  }
  return lines;
}

TEST(DropFiles, Door32AndDoorFileAreExact) {
  TempDir dir;
  ASSERT_EQ(*writeDropFile(dir.path(), "door32.sys", Caller()), "DOOR32.SYS");
  EXPECT_EQ(*ReadFile(dir.Join("DOOR32.SYS")),
            "2\n3\n57600\nTest Board\n1\nalice\nalice\n20\n60\n1\n4\n");
  ASSERT_EQ(*writeDropFile(dir.path(), "doorfile.sr", Caller()), "DOORFILE.SR");
  EXPECT_EQ(*ReadFile(dir.Join("DOORFILE.SR")),
            "alice\r\n1\r\n1\r\n24\r\n38400\r\n1\r\n60\r\nalice\r\n");
  struct stat st;
  ASSERT_EQ(stat(dir.Join("DOOR32.SYS").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits, which come from
  // the 0644 in WriteReplacing.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// User id 0 and an empty sysop name force the two fallbacks, record number 1 and "Sysop". Indexes
// start at zero, so l[25] is the 26th line of the file.
TEST(DropFiles, DoorSysLines) {
  TempDir dir;
  Session s = Caller();
  s.UserID = 0;
  s.SysopName = "";
  ASSERT_EQ(*writeDropFile(dir.path(), "door.sys", s), "DOOR.SYS");
  auto l = FileLines(dir.Join("DOOR.SYS"), "\r\n");
  ASSERT_EQ(l.size(), 52u);
  std::string today = dosDate(std::chrono::system_clock::now());
  EXPECT_EQ(l[0], "COM1:");
  EXPECT_EQ(l[3], "4");
  EXPECT_EQ(l[9], "alice");
  EXPECT_EQ(l[14], "20");
  EXPECT_EQ(l[15], "12");
  EXPECT_EQ(l[16], today);  // no previous call
  EXPECT_EQ(l[17], "3600");
  EXPECT_EQ(l[25], "1");  // record number of row id 0
  EXPECT_EQ(l[32], "C:\\");
  EXPECT_EQ(l[34], "Sysop");
  EXPECT_EQ(l[35], "alice");
  EXPECT_EQ(l[42], today);
  // The clock time changes between runs, so only the HH:MM shape is checked.
  EXPECT_EQ(l[43].size(), 5u);
  EXPECT_EQ(l[43][2], ':');
  EXPECT_EQ(l[49], "");
  EXPECT_EQ(l[51], "0");
}

// Covers both name splitting and the per-node copies. Node 12 maps to the letter C, node 3 to its
// own digit, and node 40 is out of range, so it gets DORINFO1.DEF alone.
TEST(DropFiles, DorInfoNamesAndParts) {
  struct Case {
    std::string sysop, user;
    int node;
    std::vector<std::string> want_lines;  // lines 2, 3, 7, 8
    std::vector<std::string> files;
  };
  std::vector<Case> cases = {
      {"Sam Q Sysop",
       "alice",
       12,
       {"Sam", "Q Sysop", "alice", ""},
       {"DORINFO1.DEF", "DORINFOC.DEF"}},
      {"", "Bob Smith", 40, {"Sysop", "", "Bob", "Smith"}, {"DORINFO1.DEF"}},
      {"Sam", "carol", 3, {"Sam", "", "carol", ""}, {"DORINFO1.DEF", "DORINFO3.DEF"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Session s = Caller();
    s.SysopName = c.sysop;
    s.RealName = c.user;
    s.Node = c.node;
    ASSERT_EQ(*writeDropFile(dir.path(), "dorinfo", s), "DORINFO1.DEF");
    auto l = FileLines(dir.Join("DORINFO1.DEF"), "\r\n");
    ASSERT_EQ(l.size(), 13u);
    EXPECT_EQ(l[0], "Test Board");
    // The inner parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ((std::vector<std::string>{l[1], l[2], l[6], l[7]}), c.want_lines) << c.sysop;
    EXPECT_EQ(l[12], "-1");
    int count = 0;
    // DORINFO0.DEF is probed although no node maps to it. Whichever of these names exist must hold
    // the same text, since one rendering is written under each name.
    for (const char* n : {"DORINFO1.DEF", "DORINFO3.DEF", "DORINFOC.DEF", "DORINFO0.DEF"}) {
      if (FileExists(dir.Join(n))) {
        count++;
        EXPECT_EQ(*ReadFile(dir.Join(n)), *ReadFile(dir.Join("DORINFO1.DEF")));
      }
    }
    EXPECT_EQ(count, static_cast<int>(c.files.size())) << "node " << c.node;
  }
  // These are the edges of the mapping: 9 is the last digit, 10 the first letter, 35 the last
  // letter, and both 36 and 0 fall back to the first file.
  EXPECT_EQ(dorInfoName(9), "DORINFO9.DEF");
  EXPECT_EQ(dorInfoName(10), "DORINFOA.DEF");
  EXPECT_EQ(dorInfoName(35), "DORINFOZ.DEF");
  EXPECT_EQ(dorInfoName(36), "DORINFO1.DEF");
  EXPECT_EQ(dorInfoName(0), "DORINFO1.DEF");
}

// Control characters become spaces, so "mallory\r\n99\n" stays on one line as "mallory  99 ". An
// unreplaced break would raise the line count, and a door reading by position would take 99 for
// the next field.
TEST(DropFiles, CallerTextCannotBreakALine) {
  TempDir dir;
  Session s = Caller();
  s.RealName = "mallory\r\n99\n";
  s.Handle = "x\ry";
  for (const auto& format : DropFileFormats) {
    auto name = writeDropFile(dir.path(), format, s);
    ASSERT_TRUE(name.ok()) << format;
    auto l = FileLines(dir.Join(*name), format == "door32.sys" ? "\n" : "\r\n");
    // The last value, 8, is for doorfile.sr. A format added to DropFileFormats needs its own count
    // here.
    size_t want = format == "door.sys"     ? 52
                  : format == "dorinfo"    ? 13
                  : format == "door32.sys" ? 11
                                           : 8;
    EXPECT_EQ(l.size(), want) << format;
  }
}

// Formats are matched exactly, case included: "door.sys" is a format while "DOOR.SYS" is only the
// name of the file it produces. Validation accepts a door that names no format.
TEST(DropFiles, UnknownFormats) {
  TempDir dir;
  auto r = writeDropFile(dir.path(), "DOOR.SYS", Caller());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "doors: unknown drop file format \"DOOR.SYS\"");
  Door d;
  d.Name = "Lord";
  d.DropFile = "DOOR.SYS";
  EXPECT_EQ(validateDropFile(d).Text(), "doors: Lord: unknown drop file format \"DOOR.SYS\"");
  d.DropFile = "";
  EXPECT_TRUE(validateDropFile(d).ok());
}

// A door whose arguments use no placeholder gets "/P", the node directory and a slash appended, so
// it can still find its drop file. With "{ip}" and no address, the argument expands to nothing and
// is dropped, but the placeholder still counts as used, so no "/P" is added.
TEST(Launch, NativeArgs) {
  struct Case {
    std::vector<std::string> args;
    std::string ip;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"-node", "{node}"}, "1.2.3.4", {"-node", "2"}},
      {{}, "1.2.3.4", {"/P/n/"}},
      {{"{ip}"}, "", {}},
      {{"-d", "{dropfile}", "{dropfile_dir}x", "{ip}:{node}"},
       "::1",
       {"-d", "/n/DOOR32.SYS", "/n/x", "::1:2"}},
      {{"plain"}, "1.2.3.4", {"plain", "/P/n/"}},
      // A replacement is never expanded again.
      {{"{node}{ip}"}, "{node}", {"2{node}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nativeArgs(c.args, "/n", 2, c.ip), c.want) << Join(c.args, " ");
  }
}

// Lines are trimmed, blank ones are dropped and CRLF becomes LF. Placeholders expand to DOS paths
// on D:, the drive on which the node directory is mounted.
TEST(Launch, ExpandLaunchCmd) {
  EXPECT_EQ(expandLaunchCmd("cd GAME\r\n\r\n  GAME.EXE {dropfile} {node}  ", "DOOR.SYS", 3),
            "cd GAME\nGAME.EXE D:\\DOOR.SYS 3");
  EXPECT_EQ(expandLaunchCmd("X {dropfile_dir}", "DOOR.SYS", 1), "X D:\\");
}

// Compares the generated configuration byte for byte. The launch lines belong between "C:" and
// "EXIT", so they start in the door's own directory and the emulator ends with them.
TEST(Launch, DOSBoxConfigurationIsExact) {
  TempDir node, game;
  Door d;
  d.Name = "Lord";
  d.Kind = "dosbox";
  d.DOSBoxDir = game.path();
  d.DOSBoxLaunchCmd = "cd LORD\nLORD.EXE {dropfile} {node}";
  d.DropFileInDoorDir = true;
  Session s = Caller();
  s.Node = 3;
  auto l = buildDOSBoxCmd(node.path(), d, s);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::string conf = node.Join("dosbox.conf");
  EXPECT_EQ(l->Argv, (std::vector<std::string>{"dosbox-x", "-conf", conf, "-socket", "3"}));
  EXPECT_EQ(l->ExtraEnv, (std::vector<std::string>{"SDL_VIDEODRIVER=dummy"}));
  EXPECT_EQ(*ReadFile(conf),
            "[dosbox]\nmachine=svga_s3\nmemsize=4\n\n"
            "[cpu]\ncore=auto\ncputype=auto\ncycles=10000\n\n"
            "[serial]\nserial1=nullmodem inhsocket:1 transparent:1\nserial1_fossil=true\n\n"
            "[dos]\nxms=true\nems=true\nver=6.22\n\n"
            "[autoexec]\nMOUNT C " +
                game.path() + "\nMOUNT D " + node.path() +
                "\nC:\ncd LORD\nLORD.EXE D:\\DOOR.SYS 3\nEXIT\n");
  // DropFileInDoorDir asks for a second copy beside the game, in addition to the one in the node
  // directory.
  EXPECT_TRUE(FileExists(node.Join("DOOR.SYS")));
  EXPECT_TRUE(FileExists(game.Join("DOOR.SYS")));
}

// DOOR32.SYS is written to the node directory even though the door asks for dorinfo. Only the
// requested format is copied into the door's directory. The door has no arguments, so it is given
// the "/P" one.
TEST(Launch, NativeDropFiles) {
  TempDir node, game;
  Door d;
  d.Name = "Native";
  d.Exe = "/bin/true";
  d.Dir = game.path();
  d.DropFile = "dorinfo";
  d.DropFileInDoorDir = true;
  auto l = buildNativeCmd(node.path(), d, Caller());
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(FileExists(node.Join("DOOR32.SYS")));
  EXPECT_TRUE(FileExists(node.Join("DORINFO1.DEF")));
  EXPECT_TRUE(FileExists(game.Join("DORINFO1.DEF")));
  EXPECT_FALSE(FileExists(game.Join("DOOR32.SYS")));
  EXPECT_EQ(l->Dir, game.path());
  EXPECT_EQ(l->Argv, (std::vector<std::string>{"/bin/true", "/P" + node.path() + "/"}));
}

// Stale lock files may be cleared only while nobody is using the door. The use count kept per door
// name decides that: the acquire that raises it from 0 to 1 deletes, and the one that raises it to
// 2 must not.
TEST(LockFiles, ClearedOnlyByTheFirstCaller) {
  TempDir game;
  ASSERT_TRUE(MkdirAll(game.Join("data/NODE.LCK.d"), 0755).ok());
  // The lock is configured as data/NODE.LCK, and both other spellings must go because the name is
  // matched without regard to case. keep.dat shows that its neighbours stay.
  for (const char* n : {"data/node.lck", "data/Node.Lck", "data/keep.dat"}) {
    ASSERT_TRUE(WriteFile(game.Join(n), "x").ok());
  }
  Door d;
  d.Name = "LockTest";
  d.Dir = game.path();
  // The second entry lies in a directory that does not exist, which must not make acquire fail.
  d.LockFiles = {"data/NODE.LCK", "missing/dir.lck"};
  auto first = acquire(d);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_FALSE(FileExists(game.Join("data/node.lck")));
  EXPECT_FALSE(FileExists(game.Join("data/Node.Lck")));
  EXPECT_TRUE(FileExists(game.Join("data/keep.dat")));
  EXPECT_EQ(InUse("LockTest"), 1);
  // Puts the lock back as a running door would, so that the second acquire has something it must
  // leave alone.
  ASSERT_TRUE(WriteFile(game.Join("data/node.lck"), "in use").ok());
  auto second = acquire(d);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(InUse("LockTest"), 2);
  EXPECT_TRUE(FileExists(game.Join("data/node.lck"))) << "a running door's lock was deleted";
  (*first)();
  (*second)();
  // A successful acquire yields a function that gives back one use, so two calls bring the count
  // from 2 to 0.
  EXPECT_EQ(InUse("LockTest"), 0);

  // Paths that climb out of the door's directory, absolute paths and an empty name are all
  // refused. "data/../../x" starts inside but ends one level above.
  for (const std::string bad : {"../x", "/tmp/x", "data/../../x", ""}) {
    d.LockFiles = {bad};
    auto r = acquire(d);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "doors: LockTest: lock file " + Quote(bad) +
                                    " must be relative to the door's directory");
    // A refused acquire must not leave a use behind, or the next caller would count as the second
    // and stale locks would stay.
    EXPECT_EQ(InUse("LockTest"), 0);
  }
}

// The preamble is dropped only when it is the very first output and complete. Lengths are given
// explicitly because the bytes contain a NUL, at which a plain literal would be cut off. In the
// last case "plain" settles the question, so the later preamble passes through.
TEST(Filters, PreambleStripper) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  std::vector<Case> cases = {
      {{std::string("\xff\xfb\x00\xff\xfb\x01", 6) + "hi"}, "hi"},
      {{std::string("\xff\xfb\x00", 3), std::string("\xff\xfb\x01hi", 5)}, "hi"},
      {{std::string("\xff\xfb\x00\x41", 4)}, std::string("\xff\xfb\x00\x41", 4)},
      {{std::string("\xff\xfb", 2)}, std::string("\xff\xfb", 2)},  // output ended mid-match
      {{"plain", std::string("\xff\xfb\x00\xff\xfb\x01", 6)},
       "plain" + std::string("\xff\xfb\x00\xff\xfb\x01", 6)},
  };
  for (const auto& c : cases) {
    PreambleStripper p;
    std::string got;
    for (const auto& ch : c.chunks) got += p.Filter(ch);
    // Flush returns a match that was still incomplete when output ended. Without it the two-byte
    // case would come out empty.
    got += p.Flush();
    EXPECT_EQ(got, c.want) << Quote(Join(c.chunks, "|"));
  }
}

// For sequences outside the colour rules the filter must be an exact pass-through, so malformed,
// truncated and non-colour sequences are expected back unchanged.
TEST(Filters, ColourReductionAndLineEnds) {
  struct Case {
    bool crlf, ansi16;
    std::string in, want;
  };
  // In the first case, 196 is pure red (255,0,0), whose nearest foreground is 9, written "1;31".
  // In the fourth, 97 becomes bright white "1;37" and the bright background 100 drops to plain
  // black, "40".
  std::vector<Case> cases = {
      {false, true, "\x1b[38;5;196m", "\x1b[1;31m"},
      {false, true, "\x1b[48;2;0;0;200m", "\x1b[44m"},
      {false, true, "\x1b[38;2;128;128;128m", "\x1b[22;37m"},
      {false, true, "\x1b[97;100m", "\x1b[1;37;40m"},
      {false, true, "\x1b[38;5m", "\x1b[38;5m"},
      {false, true, "\x1b[1;x;31m", "\x1b[1;x;31m"},
      {false, true, "\x1b[2J", "\x1b[2J"},
      {false, true, "\x1b[38:5:21m", "\x1b[1;34m"},
      {false, true, "\x1b(B", "\x1b(B"},
      {false, true, "a\x1b[1;", "a\x1b[1;"},  // cut short by the end of output
      {true, false, "a\nb\r\nc", "a\r\nb\r\nc"},
      {true, true, "\x1b[0m\n", "\x1b[0m\r\n"},
      {true, true, "\r\x1b[0m\n", "\r\x1b[0m\n"},  // escapes do not count for the CR test
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time.
    outputFilter whole(c.crlf, c.ansi16);
    std::string all = whole.Filter(c.in);
    all += whole.Flush();
    EXPECT_EQ(all, c.want) << Quote(c.in);
    // Feeding single bytes makes each sequence and each CR LF pair straddle calls, so the result
    // depends on the state the filter keeps between them.
    outputFilter bytes(c.crlf, c.ansi16);
    std::string got;
    for (char ch : c.in) got += bytes.Filter(std::string(1, ch));
    got += bytes.Flush();
    EXPECT_EQ(got, c.want) << Quote(c.in);
  }
  // This sequence is 73 bytes long, beyond the 64 the filter will collect. It is released at the
  // 65th byte and the rest passes as ordinary text, so nothing is lost or rewritten.
  std::string longseq = "\x1b[" + std::string(70, '1') + "m";
  outputFilter f(false, true);
  std::string out = f.Filter(longseq);
  out += f.Flush();
  EXPECT_EQ(out, longseq);
}

TEST(Filters, UTF8OutputConvertsDataAndPassesTelnetCommands) {
  struct Case {
    bool telnet;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::string box = "\u2554\u2550\u2557";  // CP437 C9 CD BB
  // Bytes from 0x80 up are CP437 and become UTF-8, such as 0x82 to é, while ASCII and escape
  // sequences stay as they are. With Telnet, a subnegotiation from FF FA to FF F0 passes
  // untouched, and conversion resumes right after it with B0.
  std::vector<Case> cases = {
      {false, {"\xc9\xcd\xbb\x1b[1;33mA\x82\r\n"}, box + "\x1b[1;33mA\u00e9\r\n"},
      {false, {"\xff"}, "\u00a0"},  // no Telnet: 0xFF is just a byte
      {true, {std::string("\xff\xfb\x01\xc9", 4)}, std::string("\xff\xfb\x01", 3) + "\u2554"},
      {true, {"\xff\xff"}, "\u00a0"},  // data 0xFF, doubled on Telnet
      {true,
       {std::string("\xff\xfa\x18\x00xterm\xff\xf0\xb0", 12)},
       std::string("\xff\xfa\x18\x00xterm\xff\xf0", 11) + "\u2591"},
      // A command split across chunks stays whole and in place.
      {true, {"\xc9\xff", "\xfb", "\x01\xcd"}, "\u2554" + std::string("\xff\xfb\x01") + "\u2550"},
  };
  for (const auto& c : cases) {
    UTF8Output f(c.telnet);
    std::string got;
    for (const auto& ch : c.chunks) got += f.Filter(ch);
    got += f.Flush();
    EXPECT_EQ(got, c.want) << c.telnet << " " << Quote(Join(c.chunks, "|"));
  }
}

TEST(Filters, Colours) {
  EXPECT_EQ(xterm256(196), (RGB{255, 0, 0}));
  EXPECT_EQ(xterm256(16), (RGB{0, 0, 0}));
  EXPECT_EQ(xterm256(232), (RGB{8, 8, 8}));
  EXPECT_EQ(xterm256(300), (RGB{0, 0, 0}));
  // The same near-white gives 15 as a foreground but 7 as a background, because backgrounds are
  // limited to the eight dark colours.
  EXPECT_EQ(nearestANSI(false, 250, 250, 250), 15);
  EXPECT_EQ(nearestANSI(true, 250, 250, 250), 7);
  EXPECT_EQ(nearestANSI(false, 100, 100, 100), 8);
  // The highest channel is 200. Red and green each reach at least half of it, giving 1 + 2 = 3,
  // and 200 is below the 208 needed for the bright version.
  EXPECT_EQ(nearestANSI(false, 200, 100, 0), 3);
  EXPECT_EQ(colorSGR(true, 12), "44");
  EXPECT_EQ(colorSGR(false, 3), "22;33");
  EXPECT_EQ(colorSGR(false, 9), "1;31");
}

// Addresses come back in canonical form without port or brackets. Unspecified addresses, host
// names and anything else that is no IP address give an empty string.
TEST(RemoteIP, Forms) {
  EXPECT_EQ(remoteIP("127.0.0.1:2323"), "127.0.0.1");
  EXPECT_EQ(remoteIP("[::1]:22"), "::1");
  EXPECT_EQ(remoteIP("[0:0::1]:22"), "::1");
  EXPECT_EQ(remoteIP("0.0.0.0:1"), "");
  EXPECT_EQ(remoteIP("[::]:1"), "");
  EXPECT_EQ(remoteIP("pipe"), "");
  EXPECT_EQ(remoteIP("example.org:23"), "");
}

// A caller connection with read deadlines, as both transports offer.
class DeadlineConn final : public Conn, public ReadDeadliner {
 public:
  // Pending input is returned first, ahead of a hangup or a deadline that has passed. Tests rely
  // on that order: keys typed before a hangup still arrive, and a deadline of "now" drains what is
  // buffered without blocking.
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!input_.empty()) {
        size_t n = std::min(buf.size(), input_.size());
        std::copy_n(input_.data(), n, buf.data());
        input_.erase(0, n);
        return n;
      }
      if (hungup_) return Error(ErrEOF);
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Error(ErrTimeout);
      if (deadline_) {
        // A wake-up proves nothing by itself, so the loop checks input, hangup and deadline again
        // after each wait.
        cv_.wait_until(lock, *deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    out_ += d;
    cv_.notify_all();
    return d.size();
  }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return "127.0.0.1:5"; }
  std::string TermType() const override { return "ansi"; }
  std::pair<int, int> WindowSize() const override { return {80, 24}; }
  std::string Protocol() const override { return "ssh"; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    // Wakes a reader that is already waiting, so that a new deadline takes effect at once and not
    // at the next key.
    cv_.notify_all();
  }
  void Type(std::string s) {
    std::lock_guard lock(mu_);
    input_ += s;
    cv_.notify_all();
  }
  void Hangup() {
    std::lock_guard lock(mu_);
    hungup_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test thread can poll it while the door is still
  // writing.
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_, out_;
  bool hungup_ = false;
  // When empty, Read waits until there is input or a hangup.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The script sees its drop file's path as $1 and the node number as $2. The file name is fixed, so
// a second call with the same directory replaces the earlier script.
Door ScriptDoor(const TempDir& dir, const std::string& body) {
  EXPECT_TRUE(WriteFile(dir.Join("door.sh"), "#!/bin/sh\n" + body, 0755).ok());
  Door d;
  d.Name = "Script";
  d.Exe = dir.Join("door.sh");
  d.Dir = dir.path();
  d.Args = {"{dropfile}", "{node}"};
  return d;
}

// What the door wrote to standard error becomes part of the message. Without any, the wording
// changes to "door exited with status 3".
TEST(Run, ExitStatusAndStandardError) {
  TempDir dir;
  DeadlineConn conn;
  Error err = doors::Run(conn, ScriptDoor(dir, "echo boom >&2\nexit 3\n"), Caller());
  EXPECT_TRUE(Is(err, ErrFailed));
  EXPECT_EQ(err.Text(), "doors: exited with status 3: boom");
  err = doors::Run(conn, ScriptDoor(dir, "exit 3\n"), Caller());
  EXPECT_EQ(err.Text(), "doors: door exited with status 3");
  EXPECT_TRUE(doors::Run(conn, ScriptDoor(dir, "exit 0\n"), Caller()).ok());
}

TEST(Run, DoorTalksOnDescriptor3AndStripsThePreamble) {
  TempDir dir;
  DeadlineConn conn;
  conn.Type("k");
  // Reads its drop file, offers telnet options, echoes one key.
  Door d = ScriptDoor(dir,
                      "printf '\\377\\373\\000\\377\\373\\001' >&3\n"
                      "sed -n 7p \"$1\" >&3\n"
                      "echo \"node $2 dir $(pwd)\" >&3\n"
                      "key=$(dd bs=1 count=1 <&3 2>/dev/null)\n"
                      "echo \"got $key\" >&3\n");
  std::string leftover;
  ASSERT_TRUE(doors::Run(conn, d, Caller(), &leftover).ok());
  EXPECT_EQ(conn.Output(), "alice\nnode 4 dir " + dir.path() + "\ngot k\n");
}

// Keys the caller typed before the door started are the door's first input;
// those it never reads, or that a door which never started could not, come
// back as leftover.
TEST(Run, KeysTypedBeforeTheStartComeFirst) {
  // "xyz" was typed before "k", so the door's two-byte read takes "xy". The unread "z" must come
  // back ahead of the "k" from the connection.
  TempDir dir;
  DeadlineConn conn;
  conn.Type("k");
  Door d = ScriptDoor(dir,
                      "key=$(dd bs=1 count=2 <&3 2>/dev/null)\n"
                      "echo \"got $key\" >&3\n");
  std::string leftover;
  ASSERT_TRUE(doors::Run(conn, d, Caller(), &leftover, "xyz").ok());
  EXPECT_EQ(conn.Output(), "got xy\n");
  EXPECT_EQ(leftover, "zk");  // in the order typed

  // The "k" was already taken by the first run, so a door that cannot start must return exactly
  // the keys passed in.
  d.Exe = dir.Join("missing");
  leftover.clear();
  EXPECT_TRUE(doors::Run(conn, d, Caller(), &leftover, "ab").failed());
  EXPECT_EQ(leftover, "ab");
}

// Two failures at different stages: an unknown format is refused during validation, and a missing
// program fails when it is started. Neither may leave the door counted as in use.
TEST(Run, RefusedBeforeAnythingStarts) {
  TempDir dir;
  DeadlineConn conn;
  Door d = ScriptDoor(dir, "touch started\n");
  d.DropFile = "DOOR.SYS";
  EXPECT_EQ(doors::Run(conn, d, Caller()).Text(),
            "doors: Script: unknown drop file format \"DOOR.SYS\"");
  d.DropFile = "";
  d.Exe = dir.Join("missing");
  Error err = doors::Run(conn, d, Caller());
  // Only the beginning is compared, because the rest is the system's own error text.
  EXPECT_EQ(err.Text().rfind("doors: starting Script: ", 0), 0u) << err.Text();
  EXPECT_FALSE(FileExists(dir.Join("started")));
  EXPECT_EQ(InUse("Script"), 0);
}

TEST(Run, HangupEndsTheDoorAndTheScratchDirGoes) {
  TempDir dir;
  DeadlineConn conn;
  // The directory is recorded before "up" is sent, so the file exists by the time the hangup
  // comes. exec lets sleep take over the shell's process, leaving no child behind it.
  Door d = ScriptDoor(dir, "dirname \"$1\" > where\necho up >&3\nexec sleep 30\n");
  std::thread hang([&] {
    testing::WaitFor([&] { return conn.Output() == "up\n"; });
    conn.Hangup();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = doors::Run(conn, d, Caller());
  hang.join();
  EXPECT_TRUE(Is(err, ErrFailed)) << err.Text();
  // Well under the script's 30 seconds, so passing shows that the hangup ended the door and not
  // the end of its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::string node_dir = TrimSpace(*ReadFile(dir.Join("where")));
  EXPECT_NE(node_dir.find("quorvalis-door-"), std::string::npos);
  EXPECT_FALSE(FileExists(node_dir));
}

// The keys may arrive while Run is still reading, and end up in leftover, or after it has stopped,
// and remain in the connection. Either is fine, so only the two joined together are checked.
TEST(Run, KeysTypedAsTheDoorEndsComeBack) {
  TempDir dir;
  DeadlineConn conn;
  Door d = ScriptDoor(dir, "echo bye >&3\nexit 0\n");
  std::string leftover;
  std::thread typist([&] {
    testing::WaitFor([&] { return conn.Output() == "bye\n"; });
    conn.Type("menu");
  });
  ASSERT_TRUE(doors::Run(conn, d, Caller(), &leftover).ok());
  typist.join();
  // Whatever the door did not read is the BBS's; nothing is lost either way.
  std::string rest;
  // Lets the loop below take what is buffered and then stop on a timeout instead of waiting
  // forever.
  conn.SetReadDeadline(std::chrono::steady_clock::now());
  char buf[16];
  while (auto n = conn.Read(buf)) rest.append(buf, *n);
  EXPECT_EQ(leftover + rest, "menu");
}

// é, C3 A9 in UTF-8, becomes the single byte 82. The Telnet command FF FB 18 and the doubled FF
// stay as they came.
TEST(UTF8Caller, KeysArriveAsCP437AndTelnetCommandsPass) {
  DeadlineConn conn;
  UTF8Caller telnet(conn, true);
  char buf[64];
  auto read = [&](UTF8Caller& c) {
    Result<size_t> n = c.Read(buf);
    return n.ok() ? std::string(buf, *n) : "error: " + n.error().Text();
  };
  conn.Type("\xff\xfb\x18\xc3\xa9\xff\xff!");
  EXPECT_EQ(read(telnet), "\xff\xfb\x18\x82\xff\xff!");
  // Half a character waits for the rest.
  conn.Type("\xc3");
  // C3 alone is no character, so Read holds it and keeps waiting until the deadline. The byte must
  // survive that timeout, since the BC typed next completes it to ü, which is 81.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(read(telnet), "error: " + Error(ErrTimeout).Text());
  conn.SetReadDeadline(std::nullopt);
  conn.Type("\xbcx");
  EXPECT_EQ(read(telnet), "\x81x");  // ü
  // What was not handed on goes back as typed.
  UTF8Caller ssh(conn, false);
  conn.Type(
      "\xe2\x95\x94"
      "a\xc3");  // ╔ a and half an é
  // A one-byte buffer takes just the C9 made from three typed bytes. The converted "a" and the
  // half character remain inside, and Unread returns both in the caller's own encoding.
  char one[1];
  ASSERT_TRUE(ssh.Read(one).ok());
  EXPECT_EQ(one[0], '\xc9');
  EXPECT_EQ(ssh.Unread(), "a\xc3");
  EXPECT_EQ(ssh.AsTyped("\x82\x1b[A"), "\u00e9\x1b[A");
}

// Runs both conversions through a real door: the box characters leave as UTF-8, and the typed é
// reaches the script as the one byte 82.
TEST(Run, AUTF8CallerSeesUTF8AndTypesWhatTheDoorExpects) {
  TempDir dir;
  DeadlineConn conn;
  conn.Type("\u00e9");  // é: one CP437 byte for the door
  Door d = ScriptDoor(dir,
                      "printf '\\311\\315\\273\\n' >&3\n"
                      "key=$(dd bs=1 count=1 <&3 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
                      "echo \"got $key\" >&3\n");
  Session s = Caller();
  s.UTF8 = true;
  std::string leftover;
  ASSERT_TRUE(doors::Run(conn, d, s, &leftover).ok());
  EXPECT_EQ(conn.Output(), "\u2554\u2550\u2557\ngot 82\n");
  // Keys typed as the door ends come back as typed, read by the door's side or not.
  Door bye = ScriptDoor(dir, "echo bye >&3\nexit 0\n");
  std::thread typist([&] {
    // The connection still holds the first run's output, so only the end of it is compared.
    testing::WaitFor([&] { return conn.Output().ends_with("bye\n"); });
    conn.Type("\u00fc!");
  });
  leftover.clear();
  ASSERT_TRUE(doors::Run(conn, bye, s, &leftover).ok());
  typist.join();
  std::string rest;
  conn.SetReadDeadline(std::chrono::steady_clock::now());
  char buf[16];
  while (auto n = conn.Read(buf)) rest.append(buf, *n);
  // Keys returned through leftover were converted for the door and must be turned back to UTF-8,
  // or they would not match those still in the connection.
  EXPECT_EQ(leftover + rest, "\u00fc!");
}

}  // namespace
}  // namespace quorvalis::doors
