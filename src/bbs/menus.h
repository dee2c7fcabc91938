// The menus of a visit: drawing a menu, reading the caller's choice, and
// running what it names (another menu, logoff, or a built-in command from
// the table below). The built-in commands reach the screens through the
// screen families the board was wired with; a family the board lacks makes
// its commands fail with a clear error instead of a crash.
//
// Thread-safety: the Menus and the families are read-only after
// construction and shared by every visit; runMenu runs on the caller's
// thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bbs/doors_screen.h"
#include "bbs/file_screens.h"
#include "bbs/lastcallers_screen.h"
#include "bbs/message_screens.h"
#include "bbs/netmail_screens.h"
#include "bbs/profile.h"
#include "bbs/qwk_screens.h"
#include "bbs/sysop.h"
#include "bbs/visit.h"
#include "kit/ansi/screen.h"
#include "menu/menu.h"
#include "session/session.h"

namespace quorvalis::bbs {

// The normal end of a caller's menus.
inline constexpr ErrorKind errLogoff{"bbs: logoff"};

// Every screen family the board has (those without their stores are absent).
struct ScreenFamilies {
  session::Store* nodes = nullptr;  // who is online
  std::optional<SysopScreens> sysop;
  std::optional<MessageScreens> messages;
  std::optional<NetmailScreens> netmail;
  std::optional<FileScreens> files;
  std::optional<QWKScreens> qwk;
  std::optional<ProfileScreens> profile;
  std::optional<LastCallersScreens> last_callers;
  DoorScreens doors;
};

// A built-in command a menu item can name ("builtin:<name>").
using BuiltinHandler = std::function<Error(Visit&, const ScreenFamilies&)>;
const std::map<std::string, BuiltinHandler>& builtins();

// A menu choice for a caller who answers menus with single keys: the first
// key that is an item's whole key (and begins no longer one) is the answer
// at once; keys of more characters are typed on until whole, or ended with
// Enter. Echoes what is typed and ends the line; a line end the client
// sends behind the key is not input for the next prompt.
Result<std::string> ReadMenuKeys(Terminal& t, const menu::Menu& m, int security_level);

// The generated menu display.
ansi::Rendered renderMenu(const menu::Menu& m, int security_level, const ansi::Vars& vars);

class Menus {
 public:
  // Neither is owned; both outlive the Menus.
  Menus(const menu::Set& menus, const ScreenFamilies& families)
      : menus_(menus), families_(families) {}

  // Runs the menus from the one named until the caller logs off (errLogoff,
  // after the logoff screen) or an error ends them.
  Error runMenu(Visit& v, const std::string& name) const;
  // The display with the places of its values, so that layout keeps them as data.
  ansi::Rendered renderMenuDisplay(Visit& v, const menu::Menu& m) const;

 private:
  // Runs one menu until the caller leaves it: the next menu's name for a
  // goto:, none for logoff.
  Result<std::optional<std::string>> RunOneMenu(Visit& v, const menu::Menu& m) const;
  Error printLogoffScreen(Visit& v) const;

  const menu::Set& menus_;
  const ScreenFamilies& families_;
};

}  // namespace quorvalis::bbs
