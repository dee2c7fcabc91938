// The caller session: one Server per bbs daemon. Handle takes one caller
// from the transport to a visit: admission (address lockouts and the
// per-address connection limit), a node number, the terminal, the welcome,
// login or registration, and then the Visit with its last-callers list,
// login summary and menus, and the clean-up at the end. The screens see only
// their Visit and their screen family (visit.h, menus.h), never the Server.
//
// Thread-safety: Handle runs concurrently for every caller; the Server's
// fields are read-only after construction and its stores are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "base/conn.h"
#include "base/result.h"
#include "bbs/login.h"
#include "bbs/menus.h"
#include "bbs/terminal.h"
#include "bbs/visit.h"
#include "config/config.h"
#include "doors/doors.h"
#include "file/file.h"
#include "guard/guard.h"
#include "menu/menu.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "session/session.h"
#include "user/user.h"

namespace quorvalis::bbs {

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

// The screens' view of the options: the board, and the screen families
// whose stores are there (pointing at the options' stores).
Board BoardOf(const Options& o);
ScreenFamilies ScreenFamiliesOf(const Options& o);

class Server {
 public:
  explicit Server(Options opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs one visit on conn; returns when it is over (the transport closes conn).
  void Handle(Conn& conn);

 private:
  // Admission: a locked-out address or one over its connection limit is
  // told so and refused; counted says whether the connection was counted.
  bool admit(Conn& conn, const std::string& ip, const std::string& protocol, bool* counted);
  // From the charset detection to the end of the menus.
  void visit(Terminal& t, int node, const std::string& protocol);
  // The current security settings (the defaults without a getter).
  config::SecurityConfig security() const;

  Options o_;
  Board board_;
  ScreenFamilies families_;
  Menus menus_;
  LoginScreens login_;
  guard::Conns conns_;
};

}  // namespace quorvalis::bbs
