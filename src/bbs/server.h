// The caller session: one Server per bbs daemon; Handle runs one caller's
// whole visit (admission, node number, welcome, login or registration, menus,
// logoff screen and clean-up) on the transport's thread for that caller.
//
// Thread-safety: Handle runs concurrently for every caller; the Server's
// fields are read-only after construction and its stores are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "applog/applog.h"
#include "base/conn.h"
#include "base/result.h"
#include "base/version.h"
#include "bbs/terminal.h"
#include "config/config.h"
#include "doors/doors.h"
#include "file/file.h"
#include "guard/guard.h"
#include "kit/ansi/screen.h"
#include "menu/menu.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "session/session.h"
#include "user/user.h"

namespace quorvalis::bbs {

inline constexpr std::string_view Version = kBbsVersion;
inline constexpr int maxLoginAttempts = 3;

// The normal end of a caller's menus.
inline constexpr ErrorKind errLogoff{"bbs: logoff"};

// Colours of caller-visible texts.
inline const std::string Reset = "\x1b[0m";
std::string Red();
std::string Green();
std::string Yellow();
std::string Cyan();
std::string White();

struct Options {
  session::Store* Nodes = nullptr;
  user::Store* Users = nullptr;
  menu::Set Menus;
  message::Store* Messages = nullptr;
  file::Store* Files = nullptr;
  netmail::Store* Netmail = nullptr;
  applog::Logger* Logger = nullptr;  // optional
  std::string SysopName;
  std::string BBSName;
  std::string FTNAddress;
  int NewUserSL = 10;
  std::string WelcomeScreen;
  std::string ScreensDir;
  config::LastCallersConfig LastCallers;
  guard::Guard* Guard = nullptr;                     // optional
  std::function<config::SecurityConfig()> Security;  // optional
  std::vector<doors::Door> Doors;                        // the list at start-up
  std::function<std::vector<doors::Door>()> LoadDoors;  // optional: the current list
  // Bounds on what callers send (the bbs settings of the same names).
  std::uint64_t MaxUploadBytes = config::BBSConfig{}.MaxUploadBytes();
  std::uint64_t MinFreeDiskBytes = config::BBSConfig{}.MinFreeDiskBytes();
  int MaxEditorLines = config::BBSConfig::kDefaultMaxEditorLines;
  int MaxQWKReplies = config::BBSConfig::kDefaultMaxQWKReplies;
  // Free bytes on the file system of a path; null means FreeDiskBytes
  // (base/files.h). Tests replace it.
  std::function<Result<std::uint64_t>(const std::string& path)> FreeDiskBytes;
};

class Server;
using BuiltinHandler = std::function<Error(Server&, Terminal&, user::User&)>;

class Server {
 public:
  explicit Server(Options opts);

  // Runs one visit on conn; returns when it is over (the transport closes conn).
  void Handle(Conn& conn);

  // Used by every action that writes: a pending account is told to wait for
  // approval and answered no.
  bool mayPost(Terminal& t, const user::User& account);
  bool blockedHandle(const std::string& handle) const;
  Error pauseForKey(Terminal& t);

  // Template variables for screens.
  ansi::Vars baseVars(int node) const;
  ansi::Vars userVars(const user::User& account, int node) const;

  // Menus.
  Error runMenu(Terminal& t, user::User& account, int node, const std::string& name);
  // The display with the places of its values, so that layout keeps them as data.
  ansi::Rendered renderMenuDisplay(const menu::Menu& m, const user::User& account, int node);
  std::string renderAreaHeader(Terminal& t, const user::User& account, const std::string& screen,
                               const std::string& fallback_title);
  // A level from 0 to 255, or -1 for anything else (a read error comes with -1).
  Result<int> promptSecurityLevel(Terminal& t, const std::string& prompt);

  const Options& options() const { return o_; }

  // Logs when a logger is configured.
  template <class... Args>
  void Info(std::string_view fmt, const Args&... args) {
    if (o_.Logger) o_.Logger->Info(fmt, args...);
  }
  template <class... Args>
  void Warn(std::string_view fmt, const Args&... args) {
    if (o_.Logger) o_.Logger->Warn(fmt, args...);
  }

 private:
  void visit(Terminal& t, const std::string& ip, int node, const std::string& protocol);
  Error welcome(Terminal& t, int node);
  Result<user::User> login(Terminal& t);
  Result<std::optional<user::User>> authenticateExisting(Terminal& t, const std::string& handle);
  // The account and whether one was created (false: the caller declined).
  Result<std::pair<user::User, bool>> registerNew(Terminal& t, const std::string& handle);
  Result<std::string> promptRealName(Terminal& t);
  Error printLogoffScreen(Terminal& t, const user::User& account, int node);
  // The current security settings (the defaults without a getter).
  config::SecurityConfig security() const;
  // Runs one menu until the caller leaves it: the next menu's name for a
  // goto:, none for logoff.
  Result<std::optional<std::string>> runOneMenu(Terminal& t, user::User& account, int node,
                                                const menu::Menu& m);

  Options o_;
  guard::Conns conns_;
};

// The built-in commands a menu item can name ("builtin:<name>").
const std::map<std::string, BuiltinHandler>& builtins();

// Puts the terminal in the caller's chosen charset, or the one found at
// connect time when the choice is left to the board.
void applyCharsetChoice(Terminal& t, user::Charset choice);

// Text plus CR LF unless it already ends (before trailing escapes) with a line end.
std::string finishHeaderLine(std::string_view text);
// The generated menu display.
ansi::Rendered renderMenu(const menu::Menu& m, int security_level, const ansi::Vars& vars);

}  // namespace quorvalis::bbs
