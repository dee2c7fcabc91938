// Doors against the running bbs: a native test door over Telnet and SSH
// (filtered output, keys, return to the menu), a caller hanging up inside a
// door (and what the door left running), two callers in one door, and a DOS
// door through a stand-in DOSBox-X.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using testing::Caller;

class DoorsBoard : public testing::BoardTest {
 protected:
  void Start() {
    ASSERT_TRUE(MkdirAll(tmp_.Join("game"), 0755).ok());
    ASSERT_TRUE(MkdirAll(tmp_.Join("dosgame"), 0755).ok());
    ASSERT_TRUE(MkdirAll(tmp_.Join("bin"), 0755).ok());
    ASSERT_TRUE(MkdirAll(tmp_.Join("svc"), 0755).ok());
    ASSERT_TRUE(WriteFile(tmp_.Join("svc/svc.sh"),
                          "#!/bin/sh\necho $$ > pid\necho \"serving $1\"\nexec sleep 120\n", 0755)
                    .ok());
    ASSERT_TRUE(MkdirAll(tmp_.Join("dosbox-record"), 0755).ok());
    auto standin = ReadFile(QUORVALIS_DOSBOX_STANDIN);
    ASSERT_TRUE(standin.ok());
    ASSERT_TRUE(WriteFile(tmp_.Join("bin/dosbox-x"), *standin, 0755).ok());
    // The board finds the stand-in first on its search path.
    setenv("PATH", (tmp_.Join("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("QUORVALIS_DOSBOX_RECORD", tmp_.Join("dosbox-record").c_str(), 1);
    std::string door = QUORVALIS_TEST_DOOR;
    StartBoard(
        {.bbs_keys = "  sysop: Sam Sysop\n",
         .extra = Sprintf(
             "security:\n  approve_new_users: false\n"
             "doors:\n"
             "  - name: Stdio Door\n    exe: %s\n    dir: %s\n    stdio: true\n    ansi16: true\n"
             "    args: ['{dropfile}', '{node}', '0', '%s', stdio]\n    lock_files: [GAME.LCK]\n"
             "  - name: Socket Door\n    exe: %s\n    dir: %s\n"
             "    args: ['{dropfile}', '{node}', '5', '%s']\n"
             "  - name: DOS Game\n    kind: dosbox\n    dosbox_dir: %s\n"
             "    dosbox_launch_cmd: \"cd GAME\\r\\nGAME.EXE {dropfile} {node}\"\n"
             "  - name: Sysop Only\n    min_sl: 255\n    exe: /bin/true\n"
             "  - name: Svc\n    min_sl: 255\n    exe: /bin/true\n    dir: %s\n    program: "
             "[./svc.sh, one]\n"
             // Leaves a process behind that left its group and session,
             // then reads the caller until the hang-up.
             "  - name: Escaping Door\n    exe: /bin/sh\n    dir: %s\n"
             "    args: ['-c', 'setsid sh -c ''echo $$ > escaped; exec sleep 600'' </dev/null "
             ">/dev/null 2>&1 3>&- & while read x <&3; do :; done', door]\n"
             "  - name: Line Door\n    exe: %s\n    dir: %s\n    stdio: true\n"
             "    args: ['{dropfile}', '{node}', '0', '%s', stdio, line]\n",
             door, tmp_.Join("game"), tmp_.Join("game"), door, tmp_.Join("game"), tmp_.Join("game"),
             tmp_.Join("dosgame"), tmp_.Join("svc"), tmp_.Join("game"), door, tmp_.Join("game"),
             tmp_.Join("game")),
         .listeners = testing::Listeners::kTelnetAndSsh});
  }
  std::int64_t Sessions() { return Int("SELECT COUNT(*) FROM sessions"); }

  void Register(Caller& c, const std::string& handle) {
    ASSERT_TRUE(c.Expect("Enter your handle: "));
    ASSERT_TRUE(c.SignUp(handle));
    ASSERT_TRUE(c.Expect(handle + "> "));
  }
  // Opens the doors menu and picks entry n.
  void Play(Caller& c, const std::string& n) {
    c.Send("D");
    ASSERT_TRUE(c.Expect("Play which? "));
    c.Send(n);
  }
  std::string PidOf(const std::string& handle) {
    return TrimSpace(ReadFile(tmp_.Join("game/pid-" + handle)).value_or(""));
  }
};

TEST_F(DoorsBoard, TelnetCallersPlayShareAndHangUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller alice(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(alice, "alice"));
  alice.Send("D");
  ASSERT_TRUE(alice.Expect("Doors"));
  // The first caller is the sysop and sees the sysop's door too.
  ASSERT_TRUE(alice.Expect(
      " 1) Stdio Door\r\n 2) Socket Door\r\n 3) DOS Game\r\n 4) Sysop Only\r\n 5) Svc\r\n"
      " 6) Escaping Door\r\n 7) Line Door\r\n Q) Back"))
      << Quote(alice.seen());
  ASSERT_TRUE(alice.Expect("Play which? "));
  alice.Send("9");
  ASSERT_TRUE(alice.Expect("Invalid selection."));
  ASSERT_TRUE(alice.Expect("Play which? "));
  alice.Send("1");
  ASSERT_TRUE(alice.Expect("Launching Stdio Door..."));
  // The door's bare LFs get CRs, its 256 colours become 16.
  ASSERT_TRUE(
      alice.Expect("DOOR HELLO alice node 1 arg 1\r\nLOCK absent\r\n\x1b[1;31mRED\x1b[0m\r\n"));
  alice.SendRaw("k");
  ASSERT_TRUE(alice.Expect("KEY k\r\n"));

  // A second caller in the same door: the first one's lock file is kept.
  Caller bob(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(bob, "bob"));
  ASSERT_NO_FATAL_FAILURE(Play(bob, "1"));
  EXPECT_EQ(bob.seen().find("Sysop Only"), std::string::npos);
  ASSERT_TRUE(bob.Expect("DOOR HELLO bob node 2 arg 2\r\nLOCK present\r\n"));

  // Bob hangs up inside: his door ends, is reaped, and his node row goes.
  std::string bob_pid = PidOf("bob");
  ASSERT_FALSE(bob_pid.empty());
  bob.Hangup();
  EXPECT_TRUE(testing::WaitFor([&] { return kill(std::stoi(bob_pid), 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(testing::WaitFor([&] { return Sessions() == 1; }));

  // Alice leaves the door; a key typed right behind the quit reaches the menu.
  alice.SendRaw("qq\r\n");
  ASSERT_TRUE(alice.Expect("DOOR BYE\r\n"));
  ASSERT_TRUE(alice.Expect("Returned from Stdio Door."));
  ASSERT_TRUE(alice.Expect("Play which? "));
  ASSERT_TRUE(alice.Expect("alice> "));

  // Nobody inside now, so the stale lock is cleared for the next caller.
  ASSERT_NO_FATAL_FAILURE(Play(alice, "1"));
  ASSERT_TRUE(alice.Expect("LOCK absent"));
  alice.SendRaw("q");
  ASSERT_TRUE(alice.Expect("Returned from Stdio Door."));

  // A socket-only door over Telnet talks telnet itself: output unfiltered;
  // its failure status is logged, not shown.
  ASSERT_TRUE(alice.Expect("Play which? "));
  alice.Send("2");
  ASSERT_TRUE(alice.Expect("DOOR HELLO alice node 1 arg 1\nLOCK"));
  ASSERT_TRUE(alice.Expect("\x1b[38;5;196mRED"));
  alice.SendRaw("zq");
  ASSERT_TRUE(alice.Expect("KEY z\nDOOR BYE\n"));
  ASSERT_TRUE(alice.Expect("Returned from Socket Door."));
  EXPECT_TRUE(testing::WaitFor([&] {
    return testing::ReadAll(tmp_.Join("bbs.err"))
               .find(
                   "door Socket Door ended abnormally for alice: doors: door exited with status "
                   "5") != std::string::npos;
  }));
  ASSERT_TRUE(alice.Expect("Play which? "));
  alice.Send("q");
  ASSERT_TRUE(alice.Expect("alice> "));
  alice.Send("G");
  EXPECT_TRUE(alice.ExpectHangup());
  EXPECT_TRUE(testing::WaitFor([&] { return Sessions() == 0; }));
  // No scratch directory is left behind.
  EXPECT_TRUE(testing::ReadAll(tmp_.Join("bbs.err")).find("panic") == std::string::npos);
}

// The Enter that picks a door is the board's: a door that reads a line gets
// the caller's next line, whether the client ends lines with CR LF (PuTTY)
// or CR NUL, never the rest of the choice's line end.
TEST_F(DoorsBoard, DoorReadsTheCallersNextLineNotTheChoicesLineEnd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first caller is the sysop, who sees two doors more.
  const struct {
    const char* handle;
    std::string end;
    const char* door;
  } clients[] = {{"crlf", "\r\n", "7"}, {"crnul", std::string("\r\0", 2), "5"}};
  for (const auto& [handle, end, door] : clients) {
    Caller c(Addr());
    ASSERT_NO_FATAL_FAILURE(Register(c, handle));
    c.SendRaw("D" + end);
    ASSERT_TRUE(c.Expect("Play which? ")) << handle;
    c.SendRaw(door + end);
    ASSERT_TRUE(c.Expect("LINE?\r\n")) << handle << ": " << Quote(c.seen());
    c.SendRaw("hello" + end);
    ASSERT_TRUE(c.Expect("LINE [hello]\r\n")) << handle << ": " << Quote(c.seen());
    c.SendRaw("q");
    ASSERT_TRUE(c.Expect("Returned from Line Door.")) << handle;
    // The rest of the last line end stayed with the door, not the menu.
    ASSERT_TRUE(c.Expect("Play which? ")) << handle;
    c.SendRaw("q" + end);
    ASSERT_TRUE(c.Expect(std::string(handle) + "> ")) << handle;
    EXPECT_EQ(c.seen().find("Invalid selection."), std::string::npos) << handle;
  }
}

TEST_F(DoorsBoard, WhatADoorLeftBehindEndsWhenTheCallerHangsUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller alice(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(Play(alice, "6"));
  ASSERT_TRUE(alice.Expect("Launching Escaping Door..."));
  int escaped = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    escaped = std::atoi(ReadFile(tmp_.Join("game/escaped")).value_or("").c_str());
    return escaped > 0;
  }));
  EXPECT_EQ(kill(escaped, 0), 0);  // outside the door's group, beside it
  alice.Hangup();
  EXPECT_TRUE(testing::WaitFor([&] { return kill(escaped, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(testing::WaitFor([&] { return Sessions() == 0; }));
  if (kill(escaped, 0) == 0) kill(escaped, SIGKILL);  // a failed case leaves nothing
}

TEST_F(DoorsBoard, DOSDoorThroughDOSBox) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller carol(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(carol, "carol"));
  ASSERT_NO_FATAL_FAILURE(Play(carol, "3"));
  ASSERT_TRUE(carol.Expect("DOSBOX UP\r\n"));
  carol.SendRaw("x");
  ASSERT_TRUE(carol.Expect("DOS KEY x\r\n")) << Quote(carol.seen());
  ASSERT_TRUE(carol.Expect("Returned from DOS Game."));

  std::string rec = tmp_.Join("dosbox-record");
  std::string conf = *ReadFile(rec + "/dosbox.conf");
  auto args = Split(TrimSpace(*ReadFile(rec + "/args")), "\n");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-conf");
  EXPECT_EQ(args[2], "-socket");
  EXPECT_EQ(args[3], "3");
  std::string node_dir = PathDir(args[1]);
  EXPECT_EQ(PathBase(args[1]), "dosbox.conf");
  EXPECT_NE(node_dir.find("/quorvalis-door-"), std::string::npos);
  EXPECT_FALSE(FileExists(node_dir)) << "scratch directory left behind";
  EXPECT_EQ(*ReadFile(rec + "/env"), "SDL_VIDEODRIVER=dummy\n");
  auto door_sys = Split(*ReadFile(rec + "/DOOR.SYS"), "\r\n");
  ASSERT_EQ(door_sys.size(), 53u);
  EXPECT_EQ(door_sys[9], "carol");
  EXPECT_EQ(door_sys[34], "Sam Sysop");
  EXPECT_EQ(conf,
            "[dosbox]\nmachine=svga_s3\nmemsize=4\n\n"
            "[cpu]\ncore=auto\ncputype=auto\ncycles=10000\n\n"
            "[serial]\nserial1=nullmodem inhsocket:1 transparent:1\nserial1_fossil=true\n\n"
            "[dos]\nxms=true\nems=true\nver=6.22\n\n"
            "[autoexec]\nMOUNT C " +
                tmp_.Join("dosgame") + "\nMOUNT D " + node_dir +
                "\nC:\ncd GAME\nGAME.EXE D:\\DOOR.SYS " + door_sys[3] + "\nEXIT\n");
}

TEST_F(DoorsBoard, UTF8CallerPlaysInUTF8) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller erin(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(erin, "erin"));
  erin.Send("G");
  ASSERT_TRUE(erin.ExpectHangup());
  // Chosen in the profile: UTF-8 from the next login on.
  ASSERT_TRUE(db_->Run("UPDATE users SET charset = 'utf8' WHERE username = 'erin'").ok());
  Caller again(Addr());
  ASSERT_NO_FATAL_FAILURE(Login(again, "erin"));
  ASSERT_TRUE(again.Expect("erin> "));
  // A door's CP437 reaches the caller as UTF-8; "é" typed in UTF-8 reaches
  // the door as CP437 0x82.
  ASSERT_NO_FATAL_FAILURE(Play(again, "1"));
  ASSERT_TRUE(again.Expect("BOX \u2554\u2550\u2557\r\n")) << Quote(again.seen());
  again.SendRaw("\u00e9");
  ASSERT_TRUE(again.Expect("KEY 82\r\n"));
  again.SendRaw("q");
  ASSERT_TRUE(again.Expect("Returned from Stdio Door."));
  // The same for a door that speaks Telnet on the socket itself; its option
  // offers still reach the caller's Telnet as commands.
  ASSERT_TRUE(again.Expect("Play which? "));
  again.Send("2");
  ASSERT_TRUE(again.Expect("DOOR HELLO erin node 1 arg 1\n"));
  ASSERT_TRUE(again.Expect("BOX \u2554\u2550\u2557\n"));
  again.SendRaw("\u00e9q");
  ASSERT_TRUE(again.Expect("KEY 82\nDOOR BYE\n"));
  ASSERT_TRUE(again.Expect("Returned from Socket Door."));
  EXPECT_EQ(again.seen().find("\u00a0\u221a"), std::string::npos);  // no IAC WILL as text
  ASSERT_TRUE(again.Expect("Play which? "));
  again.Send("q");
  ASSERT_TRUE(again.Expect("erin> "));
  again.Send("G");
  EXPECT_TRUE(again.ExpectHangup());
}

TEST_F(DoorsBoard, SshCallerPlaysTheSocketDoor) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller dave(Addr());
  ASSERT_NO_FATAL_FAILURE(Register(dave, "dave"));
  dave.Send("G");
  ASSERT_TRUE(dave.ExpectHangup());
  std::string script = Sprintf(
      "set timeout 20\n"
      "spawn sshpass -p secret1 ssh -tt -p %d -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=%s dave@127.0.0.1\n"
      "expect \"Enter your handle: \"\nsend \"dave\\r\"\n"
      "expect \"Password: \"\nsend \"secret1\\r\"\n"
      "expect \"dave> \" { send \"D\\r\" } timeout { exit 2 }\n"
      "expect \"Play which? \" { send \"1\\r\" } timeout { exit 3 }\n"
      "expect \"LOCK absent\" { send \"m\" } timeout { exit 4 }\n"
      "expect \"KEY m\" { send \"q\" } timeout { exit 5 }\n"
      "expect \"Returned from Stdio Door.\" {} timeout { exit 6 }\n"
      "expect \"Play which? \" { send \"2\\r\" } timeout { exit 7 }\n"
      "expect \"KEY\" {} \"Press keys, q quits\" { send \"q\" } timeout { exit 8 }\n"
      "expect \"Returned from Socket Door.\" {} timeout { exit 9 }\n"
      "expect \"Play which? \" { send \"q\\r\" } timeout { exit 10 }\n"
      "expect \"dave> \" { send \"G\\r\" } timeout { exit 11 }\n"
      "expect eof\nputs \"\\nDONE\"\n",
      ssh_port_, tmp_.Join("known_hosts"));
  ASSERT_TRUE(WriteFile(tmp_.Join("ssh.exp"), script).ok());
  testing::Process p({"/usr/bin/expect", tmp_.Join("ssh.exp")}, tmp_.path(),
                     tmp_.Join("expect.out"));
  int status = p.Wait(std::chrono::seconds(60));
  std::string out = testing::ReadAll(tmp_.Join("expect.out"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  // Over SSH the socket door's telnet option offers never reach the caller.
  size_t door = out.find("Launching Socket Door...");
  ASSERT_NE(door, std::string::npos);
  EXPECT_EQ(out.find("\xff\xfb", door), std::string::npos);
  EXPECT_NE(out.find("DOOR HELLO dave node 1", door), std::string::npos);
  EXPECT_TRUE(testing::WaitFor([&] { return Sessions() == 0; }));
}

TEST_F(DoorsBoard, ServiceProgramRunsForTheLifeOfTheBoard) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadAll(tmp_.Join("bbs.err")).find("Svc: serving one") != std::string::npos;
  })) << testing::ReadAll(tmp_.Join("bbs.err"));
  EXPECT_NE(
      testing::ReadAll(tmp_.Join("bbs.err")).find("Svc: background program svc.sh started (pid "),
      std::string::npos);
  std::string version;
  ASSERT_TRUE(testing::WaitFor([&] {
    (void)db_->QueryRow("SELECT version FROM services WHERE name = 'door:Svc'",
                        [&](const db::Row& r) { version = r.Text(0); });
    return version == "svc.sh";
  }));
  pid_t svc = std::stoi(TrimSpace(*ReadFile(tmp_.Join("svc/pid"))));
  // However the board ends, its service programs end with it.
  bbs_->Signal(SIGKILL);
  EXPECT_NE(bbs_->Wait(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return kill(svc, 0) != 0; }));
}

}  // namespace
}  // namespace quorvalis
