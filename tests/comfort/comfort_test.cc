// Callers' comfort against the running bbs: menus answered with single keys
// by Telnet clients that end lines with CR LF and with CR NUL, and a reply
// written in the full-screen editor by the real telnet and ssh clients in a
// tmux terminal, read back from the database.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "testing/caller.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using testing::Caller;

class Comfort : public testing::BoardTest {
 protected:
  void Start() { StartBoard({.extra = "security:\n  approve_new_users: false\n"}); }
};

TEST_F(Comfort, SingleKeyMenusActAtOnceAndTheLineEndDoesNotLeak) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::pair<const char*, std::string> clients[] = {{"crlf", "\r\n"},
                                                         {"crnul", std::string("\r\0", 2)}};
  for (const auto& [handle, end] : clients) {
    const std::string prompt = std::string(handle) + "> ";
    Caller c(Addr());
    Register(c, handle);
    ASSERT_TRUE(c.Expect(prompt)) << handle;
    // Key and Enter until the caller chooses otherwise.
    c.SendRaw("P" + end);
    ASSERT_TRUE(c.Expect("Menu keys:      key and Enter")) << handle;
    ASSERT_TRUE(c.Expect("Choice: ")) << handle;
    c.SendRaw("M" + end);
    ASSERT_TRUE(c.Expect("Menu keys: single key -- a menu acts on the key at once.")) << handle;
    ASSERT_TRUE(c.Expect("Choice: ")) << handle;
    c.SendRaw("Q" + end);
    ASSERT_TRUE(c.Expect(prompt)) << handle;
    EXPECT_EQ(Int("SELECT single_key_menus FROM users WHERE username = '" + std::string(handle) +
                  "'"),
              1);

    // One key moves, without Enter: to the message menu and back.
    c.SendRaw("M");
    ASSERT_TRUE(c.Expect(":: Messages ]=-")) << handle;
    ASSERT_TRUE(c.Expect(prompt)) << handle;
    c.SendRaw("Q");
    ASSERT_TRUE(c.Expect(":: Main Menu ]=-")) << handle;
    ASSERT_TRUE(c.Expect(prompt)) << handle;

    // A client in line mode sends the key with its line end: the key acts,
    // and the profile's prompt gets the caller's next line, not an empty one
    // (which would leave the profile at once).
    c.SendRaw("P" + end);
    ASSERT_TRUE(c.Expect("Choice: ")) << handle;
    c.SendRaw("R" + end);
    ASSERT_TRUE(c.Expect("New real name (Enter to cancel): ")) << handle << ": " << Quote(c.seen());
    c.SendRaw(end);
    ASSERT_TRUE(c.Expect("Cancelled.")) << handle;
    c.SendRaw("Q" + end);
    ASSERT_TRUE(c.Expect(prompt)) << handle;
    // An unknown key is answered at once too.
    c.SendRaw("%");
    ASSERT_TRUE(c.Expect("Unknown command.")) << handle;
    ASSERT_TRUE(c.Expect(prompt)) << handle;
    c.SendRaw("G");
    EXPECT_TRUE(c.ExpectHangup()) << handle;
  }
}

// A terminal for a real client program: a tmux pane of a given size.
class TmuxPane {
 public:
  TmuxPane(const std::string& socket, const std::string& command, int cols, int rows)
      : socket_(socket) {
    Tmux(Sprintf("new-session -d -s ed -x %d -y %d '%s'", cols, rows, command));
  }
  ~TmuxPane() { Tmux("kill-server"); }
  // Types text as it is, or presses named keys (Enter, Escape, Down, Space).
  void Type(const std::string& text) { Tmux("send-keys -t ed -l '" + text + "'"); }
  void Press(const std::string& keys) { Tmux("send-keys -t ed " + keys); }
  std::string Screen() { return Tmux("capture-pane -p -t ed"); }
  bool Shows(const std::string& text) {
    return testing::WaitFor([&] { return Screen().find(text) != std::string::npos; },
                            std::chrono::seconds(20));
  }

 private:
  std::string Tmux(const std::string& args) {
    std::string out;
    FILE* p = ::popen(("tmux -f /dev/null -S " + socket_ + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string socket_;
};

// A reply in the full-screen editor over Telnet and over SSH: typed text, two
// lines picked in the quote window, saved from Esc's menu; the terminal is
// 72x20, so the editor's status line is its 20th row.
TEST_F(Comfort, FullScreenReplyOverTelnetAndSsh) {
  ASSERT_NO_FATAL_FAILURE(StartBoard({.extra = "security:\n  approve_new_users: false\n",
                                      .listeners = testing::Listeners::kTelnetAndSsh}));
  {
    Caller alice(Addr());
    Register(alice, "alice");
    ASSERT_TRUE(alice.Expect("alice> "));
    OpenAreas(alice, "alice");
    alice.SendRaw("\r");
    ASSERT_TRUE(alice.Expect("[P] Post"));
    alice.SendRaw("p");
    ASSERT_TRUE(alice.Expect("Subject: "));
    alice.Send("Hello world");
    alice.Send("first line");
    alice.Send("second line");
    alice.Send("/s");
    ASSERT_TRUE(alice.Expect("Message posted."));
    // One replier per client, each finding alice's post the first unread.
    for (const char* handle : {"bob", "carol"}) {
      Caller c(Addr());
      Register(c, handle);
      ASSERT_TRUE(c.Expect("[Enter] Main menu"));
    }
  }
  ASSERT_TRUE(db_->Run("UPDATE users SET full_screen_editor = 1 WHERE username != 'alice'").ok());

  const struct {
    const char* name;
    const char* handle;
    std::string command;
    std::string text;
  } clients[] = {
      {"telnet", "bob", Sprintf("telnet 127.0.0.1 %d", port_), "Thanks over telnet."},
      {"ssh", "carol",
       Sprintf("sshpass -p anything ssh -tt -p %d -o StrictHostKeyChecking=no -o "
               "UserKnownHostsFile=/dev/null -o LogLevel=ERROR carol@127.0.0.1",
               ssh_port_),
       "Thanks over ssh."},
  };
  for (const auto& c : clients) {
    TmuxPane pane(tmp_.Join(std::string("tmux-") + c.name), c.command, 72, 20);
    ASSERT_TRUE(pane.Shows("Enter your handle:")) << c.name << "\n" << pane.Screen();
    pane.Type(c.handle);
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows("Password:")) << c.name;
    pane.Type("secret1");
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows("[Enter] Main menu")) << c.name << "\n" << pane.Screen();
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows(std::string(c.handle) + ">")) << c.name;
    pane.Type("M");
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows(":: Messages ]=-")) << c.name;
    pane.Type("A");
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows("[Enter] Select")) << c.name;
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows("Hello world")) << c.name;
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows("[R] Reply")) << c.name;
    pane.Type("r");
    ASSERT_TRUE(pane.Shows("Ctrl-Z save  Esc menu  Ctrl-Q quote")) << c.name << "\n"
                                                                   << pane.Screen();
    std::vector<std::string> rows = Split(pane.Screen(), "\n");
    ASSERT_GE(rows.size(), 20u) << c.name;
    EXPECT_NE(rows[0].find("Reply to alice: Re: Hello world"), std::string::npos) << c.name;
    EXPECT_NE(rows[19].find("Ctrl-Z save"), std::string::npos) << c.name << "\n" << pane.Screen();
    pane.Type(c.text);
    pane.Press("Enter");
    ASSERT_TRUE(pane.Shows(c.text)) << c.name;
    pane.Press("Escape");
    ASSERT_TRUE(pane.Shows("Save, Abort, Quote or Continue?")) << c.name;
    pane.Type("q");
    ASSERT_TRUE(pane.Shows("Quote: Up/Down move")) << c.name;
    ASSERT_TRUE(pane.Shows("Al> first line")) << c.name;
    pane.Press("Down Down Space Space Enter");
    ASSERT_TRUE(pane.Shows(" Al> second line")) << c.name;
    pane.Press("Escape");
    ASSERT_TRUE(pane.Shows("Save, Abort, Quote or Continue?")) << c.name;
    pane.Type("s");
    // Saved: the reader is back at once.
    const std::string query = "SELECT body FROM messages WHERE subject = 'Re: Hello world' AND "
                              "body LIKE '" + c.text + "%'";
    ASSERT_TRUE(testing::WaitFor([&] { return Text(query) != "<none>"; })) << c.name << "\n"
                                                                          << pane.Screen();
    EXPECT_EQ(Text(query), c.text + "\n Al> first line\n Al> second line") << c.name;
    EXPECT_TRUE(pane.Shows("[R] Reply")) << c.name;
  }
}

}  // namespace
}  // namespace quorvalis
