// One caller's visit as the screens see it: the caller's terminal (node,
// address, charset and zone included), the logged-in account, and the board
// the visit is on (its names, its screen files, its activity log). Every
// screen takes a Visit; what else it touches (a store, a setting) it takes
// as its screen family's own small struct (message_screens.h and its
// siblings), so that its signature says what it uses.
//
// Also the pieces every screen shares: the colours of caller-visible texts,
// the pause, the rule for accounts waiting for approval, screen files with
// their fallbacks, list and reader dates, key tests and the prompts.
//
// Thread-safety: a Visit belongs to its caller-session thread. A Board is
// read-only after construction and shared by every visit; its logger is
// thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "applog/applog.h"
#include "base/result.h"
#include "bbs/terminal.h"
#include "kit/ansi/screen.h"
#include "user/user.h"

namespace quorvalis::bbs {

// Colours of caller-visible texts.
inline const std::string kReset = "\x1b[0m";
std::string Red();
std::string Green();
std::string Yellow();
std::string Cyan();
std::string White();

// What an account waiting for the sysop's approval is told.
inline constexpr std::string_view kWaitingText =
    "Your account is waiting for the sysop's approval. Until then you can read\r\n"
    "everything and write netmail to the sysop; posting, doors and uploads follow.";

// The board every visit is on: names, where its screen files are, its log.
struct Board {
  std::string bbs_name;
  std::string sysop_name;
  std::string screens_dir;
  applog::Logger* logger = nullptr;  // optional

  // A screen file with its leading clear-screen run removed, or the fallback.
  std::string loadOptionalScreen(const std::string& name, const std::string& fallback) const;
  // A screen file as it is; an error when it cannot be read.
  Result<std::string> LoadScreen(const std::string& name) const;

  // Template variables for screens: the board's, and the caller's on top.
  ansi::Vars baseVars(int node) const;
  ansi::Vars userVars(const user::User& account, int node) const;

  // Logs when a logger is configured.
  template <class... Args>
  void Info(std::string_view fmt, const Args&... args) const {
    if (logger) logger->Info(fmt, args...);
  }
  template <class... Args>
  void Warn(std::string_view fmt, const Args&... args) const {
    if (logger) logger->Warn(fmt, args...);
  }
};

class Visit {
 public:
  // A visit of account (kept by reference: changes show at once) on
  // terminal; neither is owned, both outlive the visit.
  Visit(Terminal& terminal, user::User& account, const Board& board)
      : terminal_(terminal), account_(account), board_(board) {}

  Terminal& terminal() const { return terminal_; }
  user::User& account() const { return account_; }
  const Board& board() const { return board_; }
  int node() const { return terminal_.Node; }

  // Used by every action that writes: a pending account is told to wait for
  // approval and answered no.
  bool mayPost();
  Error pauseForKey();

  // A header screen file rendered, laid out and ending with a line break; the
  // fallback as it is when the file cannot be read.
  std::string RenderScreenHeader(const std::string& name, const ansi::Vars& vars,
                                 const std::string& fallback);
  // The area lightbars' header: the screen file with the board's and the
  // caller's names, or the fallback title.
  std::string renderAreaHeader(const std::string& screen, const std::string& fallback_title);

 private:
  Terminal& terminal_;
  user::User& account_;
  const Board& board_;
};

// Tells the caller a dialogue was left without a change.
Error PrintCancelled(Terminal& t);
// Writes [reset] [green] text "\n": something the caller asked for is done.
Error PrintDone(Terminal& t, std::string_view text);
// Writes "\n" [white] "Press Enter to continue..." [reset] and reads a line.
Error PauseForKey(Terminal& t);

// Text plus CR LF unless it already ends (before trailing escapes) with a line end.
std::string finishHeaderLine(std::string_view text);
int CountLF(std::string_view text);
// "2024-03-01 14:05" and "2024-03-01 14:05 CET" in the caller's zone.
std::string ListDate(Terminal& t, std::chrono::system_clock::time_point at);
std::string ReaderDate(Terminal& t, std::chrono::system_clock::time_point at);
bool IsCharKey(const Key& k, char lower);

// Writes prompt (after a reset) and yellow for the answer, then reads a line.
Result<std::string> Prompt(Terminal& t, const std::string& prompt, Masked masked = Masked::kNo);
// A level from 0 to 255, or -1 for anything else (a read error comes with -1).
Result<int> promptSecurityLevel(Terminal& t, const std::string& prompt);

// Puts the terminal in the caller's chosen charset, or the one found at
// connect time when the choice is left to the board.
void ApplyCharsetChoice(Terminal& t, user::Charset choice);

}  // namespace quorvalis::bbs
