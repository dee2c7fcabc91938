// The board for terminals that show UTF-8 and for BBS terminals that show
// CP437, against the running bbs: scripted Telnet callers that answer the
// cursor-position question as either kind of terminal (or not at all), and
// OpenSSH's client in a pseudo-terminal with a UTF-8 locale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/utf8.h"
#include "db/db.h"
#include "kit/ansi/cp437.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;
using testing::Caller;

// What the board sends a terminal it asks, and takes back before any screen.
const std::string kProbe = "\r\xe0\xb8\xbf\x1b[6n\r\x1b[K";
const std::string kAskCursor = "\x1b[6n";
const std::string kHandlePrompt = "Enter your handle: ";
using testing::kLightbarHint;
const std::string kAreasTitle = "\x1b[0m\r\n\x1b[1;36mMessage Areas";
// An area name in CP437: "Café ── Grüße".
const std::string kAreaName =
    "Caf\x82 \xC4\xC4 Gr\x81\xE1"
    "e";

std::string Before(const std::string& seen, const std::string& marker) {
  size_t at = seen.find(marker);
  return at == std::string::npos ? std::string() : seen.substr(0, at);
}

// From the last start marker up to and including the end marker after it.
std::string LastScreen(const std::string& seen, const std::string& start, const std::string& end) {
  size_t at = seen.rfind(start);
  if (at == std::string::npos) return "";
  size_t stop = seen.find(end, at);
  return stop == std::string::npos ? "" : seen.substr(at, stop + end.size() - at);
}

// Columns a line of UTF-8 takes: characters outside escape sequences.
int Columns(std::string_view line) {
  int cols = 0;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) i++;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) cols++;
  }
  return cols;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  out.push_back(text.substr(from));
  return out;
}

// How a scripted Telnet caller's terminal behaves when the board connects.
enum class Kind {
  kSyncTerm,  // names itself SyncTERM
  kCP437,     // names itself xterm, answers the cursor question as CP437 would
  kUTF8,      // ... as UTF-8 would
  kSilent,    // ... never answers
  kNameless,  // names no terminal type
};

class Charsets : public testing::BoardTest {
 protected:
  // The board with the shipped welcome art (its changing values fixed, so
  // that every caller gets the same screen) and both listeners.
  void Start(bool ssh = false) {
    std::string repo = testing::RepoRoot();
    auto art = ReadFile(repo + "/configs/screens/welcome.ans");
    ASSERT_TRUE(art.ok());
    std::string welcome = *art;
    for (const char* v : {"{DATE}", "{TIME}", "{NODE}"}) {
      welcome.replace(welcome.find(v), std::string(v).size(), "12");
    }
    StartBoard({.extra = "security:\n  approve_new_users: false\n  max_connections_per_ip: 8\n",
                .welcome = welcome,
                .listeners = ssh ? testing::Listeners::kSsh : testing::Listeners::kTelnet});
  }

  // Connects and plays the terminal up to the handle prompt.
  std::unique_ptr<Caller> Connect(Kind kind) {
    auto c = std::make_unique<Caller>(Addr());
    EXPECT_TRUE(c->connected());
    if (kind != Kind::kNameless) {
      // WILL TTYPE and, without waiting for the request, the answer.
      c->SendRaw(std::string("\xFF\xFB\x18\xFF\xFA\x18\x00", 7) +
                 (kind == Kind::kSyncTerm ? "SyncTERM" : "xterm-256color") + "\xFF\xF0");
    }
    if (kind == Kind::kCP437 || kind == Kind::kUTF8) {
      EXPECT_TRUE(c->Expect(kAskCursor));
      c->SendRaw(kind == Kind::kUTF8 ? "\x1b[1;2R" : "\x1b[1;4R");
    }
    EXPECT_TRUE(c->Expect(kHandlePrompt)) << c->seen();
    return c;
  }

  void Register(Caller& c, const std::string& handle) {
    ASSERT_TRUE(c.SignUp(handle));
    ASSERT_TRUE(c.Expect(handle + "> ")) << c.seen();
  }

  // Opens the area lightbar from the main menu and returns its screen.
  std::string Areas(Caller& c, const std::string& handle) {
    OpenAreas(c, handle);
    return LastScreen(c.seen(), kAreasTitle, kLightbarHint);
  }
};

TEST_F(Charsets, WelcomeScreenForEachKindOfTerminal) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto sync = Connect(Kind::kSyncTerm);
  auto cp437 = Connect(Kind::kCP437);
  auto silent = Connect(Kind::kSilent);
  auto utf8 = Connect(Kind::kUTF8);
  auto nameless = Connect(Kind::kNameless);

  // A BBS terminal is not asked and gets the CP437 art, as does a client
  // that names no terminal.
  const std::string today = Before(sync->seen(), kHandlePrompt);
  EXPECT_EQ(today.find(kAskCursor), std::string::npos);
  ASSERT_NE(today.find('\xDB'), std::string::npos);  // full blocks of the art
  EXPECT_EQ(Before(nameless->seen(), kHandlePrompt), today);
  // A terminal that answers as CP437, and one that does not answer, get the
  // same bytes after the question.
  EXPECT_EQ(Before(cp437->seen(), kHandlePrompt), kProbe + today);
  EXPECT_EQ(Before(silent->seen(), kHandlePrompt), kProbe + today);
  // A UTF-8 terminal gets the same screen as UTF-8 text.
  const std::string seen = Before(utf8->seen(), kHandlePrompt);
  ASSERT_TRUE(seen.starts_with(kProbe));
  const std::string text = seen.substr(kProbe.size());
  EXPECT_TRUE(IsValidUTF8(text));
  EXPECT_EQ(text, ansi::DecodeCP437(today));
  EXPECT_NE(text.find("\xe2\x96\x88"), std::string::npos);  // U+2588 FULL BLOCK

  const std::string log = testing::ReadAll(tmp_.Join("bbs.err"));
  EXPECT_NE(log.find("screens in CP437 (BBS terminal SyncTERM)"), std::string::npos) << log;
  EXPECT_NE(log.find("screens in UTF-8 (cursor moved 1 column(s) for 3 bytes)"), std::string::npos);
}

TEST_F(Charsets, LightbarInColumnsAndTypedUTF8StoredAsCP437) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET name = ? WHERE tag = 'general'", kAreaName).ok());
  auto carl = Connect(Kind::kCP437);
  ASSERT_NO_FATAL_FAILURE(Register(*carl, "carl"));
  auto ulla = Connect(Kind::kUTF8);
  ASSERT_NO_FATAL_FAILURE(Register(*ulla, "ulla"));

  const std::string cp437 = Areas(*carl, "carl");
  const std::string utf8 = Areas(*ulla, "ulla");
  ASSERT_NE(cp437.find(kAreaName), std::string::npos) << cp437;
  ASSERT_NE(utf8.find("Caf\xc3\xa9 \xe2\x94\x80\xe2\x94\x80 Gr\xc3\xbc\xc3\x9f"
                      "e"),
            std::string::npos)
      << utf8;
  // One screen, two encodings: the same 24 lines of at most 79 columns.
  EXPECT_EQ(utf8, ansi::DecodeCP437(cp437));
  const std::vector<std::string> lines = Lines(utf8);
  EXPECT_EQ(lines.size(), 24u);
  for (const std::string& line : lines) EXPECT_LE(Columns(line), 79) << line;
  // The selected row, padded to its width in columns, not bytes.
  ASSERT_NE(lines[4].find(ansi::DecodeCP437(kAreaName)), std::string::npos) << lines[4];
  EXPECT_EQ(Columns(lines[4]), 79) << lines[4];

  // Typed in UTF-8, stored in CP437; echoed in UTF-8.
  ulla->SendRaw("\r");
  ASSERT_TRUE(ulla->Expect("(no messages yet)"));
  ulla->SendRaw("p");
  ASSERT_TRUE(ulla->Expect("Subject: "));
  ulla->Send("Caf\xc3\xa9 na\xc3\xafve");
  ASSERT_TRUE(ulla->Expect("Caf\xc3\xa9 na\xc3\xafve\r\n"));
  ASSERT_TRUE(ulla->Expect("  1: "));
  ulla->Send("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5");
  ASSERT_TRUE(ulla->Expect("  2: "));
  ulla->Send("/s");
  ASSERT_TRUE(ulla->Expect("Message posted."));
  EXPECT_EQ(Text("SELECT subject FROM messages"), "Caf\x82 na\x8bve");
  EXPECT_NE(Text("SELECT body FROM messages").find("\x82t\x82 EUR ?"), std::string::npos);
}

TEST_F(Charsets, ChoiceInTheProfileOverridesDetection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(db_->Run("UPDATE message_areas SET name = ? WHERE tag = 'general'", kAreaName).ok());
  const std::string utf8_name = ansi::DecodeCP437(kAreaName);
  auto ulla = Connect(Kind::kUTF8);
  ASSERT_NO_FATAL_FAILURE(Register(*ulla, "ulla"));
  ulla->Send("P");
  ASSERT_TRUE(ulla->Expect("Characters:     auto (this call: UTF-8)\r\n"));
  ASSERT_TRUE(ulla->Expect("Choice: "));
  ulla->Send("c");
  ASSERT_TRUE(ulla->Expect("Choice: "));
  ulla->Send("c");
  ASSERT_TRUE(ulla->Expect("Characters saved: CP437"));
  ASSERT_TRUE(ulla->Expect("Choice: "));
  ulla->Send("");
  ASSERT_TRUE(ulla->Expect("ulla> "));
  // At once...
  EXPECT_NE(Areas(*ulla, "ulla").find(kAreaName), std::string::npos);
  EXPECT_EQ(Text("SELECT charset FROM users WHERE username = 'ulla'"), "cp437");
  ulla->Hangup();

  // ...and at the next call, whatever the terminal answers.
  auto again = Connect(Kind::kUTF8);
  again->Send("ulla");
  ASSERT_TRUE(again->Expect("Password: "));
  again->Send("secret1");
  ASSERT_TRUE(again->Expect("ulla> "));
  EXPECT_NE(Areas(*again, "ulla").find(kAreaName), std::string::npos);
  again->SendRaw("q");
  ASSERT_TRUE(again->Expect("ulla> "));

  // Back to auto: this call's UTF-8 again, at once.
  again->Send("Q");
  ASSERT_TRUE(again->Expect("ulla> "));
  again->Send("P");
  ASSERT_TRUE(again->Expect("Choice: "));
  again->Send("C");
  ASSERT_TRUE(again->Expect("Choice: "));
  again->Send("a");
  ASSERT_TRUE(again->Expect("Characters saved: auto (this call: UTF-8)"));
  ASSERT_TRUE(again->Expect("Choice: "));
  again->Send("q");
  ASSERT_TRUE(again->Expect("ulla> "));
  EXPECT_NE(Areas(*again, "ulla").find(utf8_name), std::string::npos);
  EXPECT_EQ(Text("SELECT charset FROM users WHERE username = 'ulla'"), "auto");
}

// OpenSSH's client in a pseudo-terminal of 80x24, with the environment
// given; the test plays the terminal, answering the cursor question with
// answer (unless empty). Returns what reached the terminal up to the handle
// prompt.
std::string SshWelcome(int port, const std::vector<std::string>& env, const std::string& answer) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  std::vector<std::string> argv = {"sshpass",
                                   "-p",
                                   "anything",
                                   "ssh",
                                   "-tt",
                                   "-p",
                                   std::to_string(port),
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "SendEnv=LANG LC_ALL LC_CTYPE",
                                   "caller@127.0.0.1"};
  std::vector<std::string> envs = env;
  envs.push_back("PATH=/usr/bin:/bin");
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  std::string out;
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (out.find(kHandlePrompt) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!answered && !answer.empty() && out.find(kAskCursor) != std::string::npos) {
      answered = true;
      (void)!::write(master, answer.data(), answer.size());
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return Before(out, kHandlePrompt);
}

TEST_F(Charsets, OpenSshClientInAUtf8Locale) {
  ASSERT_NO_FATAL_FAILURE(Start(/*ssh=*/true));
  const std::vector<std::string> utf8_locale = {"LANG=C.UTF-8"};
  // SyncTERM over SSH: not asked, today's CP437 bytes.
  const std::string today = SshWelcome(port_, {"TERM=syncterm", "LANG=C.UTF-8"}, "\x1b[1;2R");
  ASSERT_NE(today.find('\xDB'), std::string::npos) << today;
  EXPECT_EQ(today.find(kAskCursor), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string answer;
    bool utf8;
  } cases[] = {
      {"answers as UTF-8", {"TERM=xterm-256color", "LANG=C.UTF-8"}, "\x1b[1;2R", true},
      {"answers as CP437 despite the locale", {"TERM=xterm", "LANG=C.UTF-8"}, "\x1b[1;4R", false},
      {"no answer, no locale", {"TERM=xterm"}, "", false},
      {"no answer, UTF-8 locale", {"TERM=xterm", "LC_ALL=en_US.UTF-8", "LANG=C"}, "", true},
  };
  for (const Case& c : cases) {
    const std::string seen = SshWelcome(port_, c.env, c.answer);
    ASSERT_TRUE(seen.starts_with(kProbe)) << c.name << ": " << seen;
    const std::string text = seen.substr(kProbe.size());
    if (c.utf8) {
      EXPECT_TRUE(IsValidUTF8(text)) << c.name;
      EXPECT_EQ(text, ansi::DecodeCP437(today)) << c.name;
    } else {
      EXPECT_EQ(text, today) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvalis
