// Menu dispatch and the small built-in commands that belong to no screen of
// their own: who is online and the version.
#include "bbs/menus.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"
#include "bbs/newscan.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

std::string Lookup(const ansi::Vars& vars, const std::string& name) {
  auto it = vars.find(name);
  return it != vars.end() ? it->second : std::string();
}

Error Who(Visit& v, session::Store& nodes) {
  Terminal& t = v.terminal();
  auto list = TRY(nodes.List());
  // The heading matches the row format below: 6 characters for the node, 21 for the handle and 12
  // for the terminal.
  std::string out = "\n" + Cyan() + "Node  Handle               Terminal    Connected" + kReset + "\n";
  for (const auto& n : list) {
    // The terminal type is whatever the client claimed before logging in.
    out += Sprintf("%-6d%-21s%-12s%s", n.Node, ansi::SanitizeLine(n.Username),
                   ansi::SanitizeLine(n.TermType), t.Time(n.ConnectedAt).Format("%H:%M:%S %Z"));
    out += "\n";
  }
  TRY(t.Print(out));
  // The menu is redrawn as soon as a command returns, so the pause keeps the list on the screen.
  return v.pauseForKey();
}

Error ShowVersion(Visit& v) {
  TRY(v.terminal().Print("\n" + std::string(kBbsVersion) + "\n"));
  return v.pauseForKey();
}

// A command of a screen family: run on the family, or, on a board wired
// without it, an error naming what is missing.
template <class Family>
BuiltinHandler Needs(std::optional<Family> ScreenFamilies::*family, std::string_view missing,
                     Error (*screen)(Visit&, const Family&)) {
  // The optional is tested at each call, not when the table is built. missing is kept as a view,
  // so its text must outlive the table, as the string literals below do.
  return [family, missing, screen](Visit& v, const ScreenFamilies& f) -> Error {
    const std::optional<Family>& found = f.*family;
    if (!found) return Errorf(missing);
    return screen(v, *found);
  };
}

// Errorf takes these texts as its format, so a percent sign in one would be read as a conversion.
constexpr std::string_view kNoMessages = "bbs: no message store";
constexpr std::string_view kNoNetmail = "bbs: no netmail store";
constexpr std::string_view kNoFiles = "bbs: no file store";
constexpr std::string_view kNoUsers = "bbs: no account store";

BuiltinHandler MessageCommand(Error (*screen)(Visit&, const MessageScreens&)) {
  return Needs(&ScreenFamilies::messages, kNoMessages, screen);
}
BuiltinHandler FileCommand(Error (*screen)(Visit&, const FileScreens&)) {
  return Needs(&ScreenFamilies::files, kNoFiles, screen);
}
BuiltinHandler SysopCommand(Error (*screen)(Visit&, const SysopScreens&)) {
  return Needs(&ScreenFamilies::sysop, kNoUsers, screen);
}
// QWK needs both the netmail and the message store; netmail is asked first.
BuiltinHandler QWKCommand(Error (*screen)(Visit&, const QWKScreens&)) {
  return [screen](Visit& v, const ScreenFamilies& f) -> Error {
    if (!f.netmail) return Errorf(kNoNetmail);
    if (!f.qwk) return Errorf(kNoMessages);
    return screen(v, *f.qwk);
  };
}

}  // namespace

// Reads a menu choice key by key and returns it as typed, without waiting for Enter once no longer
// key can match. With items M and MA, typing m waits, because MA may follow; a then returns "ma",
// while Enter after m returns "m". Enter with nothing typed returns an empty string.
Result<std::string> ReadMenuKeys(Terminal& t, const menu::Menu& m, int security_level) {
  std::string typed;
  for (;;) {
    const Key k = TRY(t.ReadKey());
    if (k.Type == KeyEnter) {
      TRY(t.Print("\n"));
      return typed;
    }
    if (k.Type == KeyBackspace) {
      if (!typed.empty()) {
        typed.pop_back();
        TRY(t.Print("\b \b"));
      }
      continue;
    }
    // Leading spaces are dropped, as are keys other than characters, Enter and Backspace.
    if (k.Type != KeyChar || (k.Rune == ' ' && typed.empty())) continue;
    typed.push_back(static_cast<char>(k.Rune));
    TRY(t.Print(std::string(1, static_cast<char>(k.Rune))));
    const std::string want = ToUpper(typed);
    bool longer = false;
    for (const auto& item : m.Items) {
      const std::string key = ToUpper(item.Key);
      // Items above the caller's level do not count: if MA needs a higher level, m answers at
      // once. The size test leaves out a key equal to the input, which needs no further typing.
      if (item.MinSL <= security_level && key.size() > want.size() && key.starts_with(want)) {
        longer = true;
      }
    }
    // Typed on while a longer key may still come; otherwise this key is
    // the whole answer (an item, or an unknown command).
    if (!longer) {
      TRY(t.Print("\n"));
      t.EndAnswerWithKey();
      return typed;
    }
  }
}

// The handlers behind "builtin:" menu actions, looked up by exact, case-sensitive name. The table
// is built on the first call and then shared, so the reference stays valid for later calls.
const std::map<std::string, BuiltinHandler>& builtins() {
  static const std::map<std::string, BuiltinHandler> table = {
      {"who", [](Visit& v, const ScreenFamilies& f) { return Who(v, *f.nodes); }},
      {"version", [](Visit& v, const ScreenFamilies&) { return ShowVersion(v); }},
      {"listusers", SysopCommand(ListUsers)},
      {"setsl", SysopCommand(SetSecurityLevel)},
      {"approve", SysopCommand(ApproveAccount)},
      {"areas", MessageCommand(showAreas)},
      {"createarea", MessageCommand(sysopCreateArea)},
      {"newscan", MessageCommand(newScan)},
      {"tome", MessageCommand(toMe)},
      {"netmail", Needs(&ScreenFamilies::netmail, kNoNetmail, showNetmail)},
      {"doors", [](Visit& v, const ScreenFamilies& f) { return showDoors(v, f.doors); }},
      {"qwk", QWKCommand(downloadQWK)},
      {"qwkrep", QWKCommand(uploadQWKReply)},
      {"qwkareas",
       [](Visit& v, const ScreenFamilies& f) -> Error {
         // This command needs only the message store, so it tests messages rather than the QWK
         // family.
         if (!f.messages) return Errorf(kNoMessages);
         return configureQWKAreas(v, f.messages->store);
       }},
      {"profile", Needs(&ScreenFamilies::profile, kNoMessages, showProfile)},
      {"stats", Needs(&ScreenFamilies::profile, kNoMessages, showProfile)},
      {"lastcallers", Needs(&ScreenFamilies::last_callers, kNoMessages, showLastCallers)},
      {"files", FileCommand(showFileAreas)},
      {"createfilearea", FileCommand(sysopCreateFileArea)},
      {"importfile", FileCommand(sysopImportFile)},
  };
  return table;
}

// Builds a plain menu from the items, for when there is no screen file to show. Items above the
// caller's level are left out, by the same comparison that ReadMenuKeys uses.
ansi::Rendered renderMenu(const menu::Menu& m, int security_level, const ansi::Vars& vars) {
  ansi::Rendered out;
  out.AppendLiteral(kReset + "\n" + Green());
  out.Append(ansi::RenderSpans(m.Title, vars));
  out.AppendLiteral(kReset + "\n");
  for (const auto& item : m.Items) {
    if (item.MinSL > security_level) continue;
    out.AppendLiteral(Sprintf("  [%s%s%s] ", Yellow(), item.Key, Green()));
    out.Append(ansi::RenderSpans(item.Label, vars));
    out.AppendLiteral("\n");
  }
  out.AppendLiteral("\n" + White());
  out.Append(ansi::RenderSpans("{USERNAME}", {{"USERNAME", Lookup(vars, "USERNAME")}}));
  out.AppendLiteral("> " + kReset);
  return out;
}

ansi::Rendered Menus::renderMenuDisplay(Visit& v, const menu::Menu& m) const {
  ansi::Vars vars = v.board().userVars(v.account(), v.node());
  if (!m.Screen.empty()) {
    auto screen = v.board().LoadScreen(m.Screen);
    // A screen file replaces the generated menu whole, so renderMenu's level filter does not apply
    // to its text; the typed choice is still looked up with the caller's level.
    if (screen) return ansi::RenderSpans(*screen, vars);
    v.board().Warn("menu %q: could not load screen %q: %v", m.Name, m.Screen, screen.error());
  }
  return renderMenu(m, v.account().SecurityLevel, vars);
}

// Runs menus from name onwards until logoff and never returns success: a logoff ends in errLogoff,
// which callers must tell apart from failures such as an unknown menu name.
Error Menus::runMenu(Visit& v, const std::string& name) const {
  // goto: replaces the current menu rather than nesting a call, so a caller
  // who hops between menus all visit long uses no more stack than one menu.
  std::string current = name;
  for (;;) {
    auto found = menus_.find(current);
    if (found == menus_.end()) return Errorf("menu %q not found", current);
    std::optional<std::string> next = TRY(RunOneMenu(v, found->second));
    if (!next) break;  // logoff
    current = std::move(*next);
  }
  TRY(printLogoffScreen(v));
  return Error(errLogoff);
}

// Returns the name of the next menu, or an empty optional for logoff. Blank input, unknown choices
// and finished commands stay in the loop, which draws the menu again.
Result<std::optional<std::string>> Menus::RunOneMenu(Visit& v, const menu::Menu& m) const {
  Terminal& t = v.terminal();
  for (;;) {
    TRY(t.Print(ansi::Layout(renderMenuDisplay(v, m), t.Width())));
    std::string typed = v.account().SingleKeyMenus
                            ? TRY(ReadMenuKeys(t, m, v.account().SecurityLevel))
                            : TrimSpace(TRY(t.ReadLine()));
    if (typed.empty()) continue;
    auto item = m.Find(typed, v.account().SecurityLevel);
    if (!item) {
      TRY(t.Print("\nUnknown command." "\n"));
      continue;
    }
    const std::string& action = item->Action;
    if (action == "logoff") return std::optional<std::string>();
    // The number is the length of the prefix: "goto:main" gives "main", and below, with 8,
    // "builtin:who" gives "who".
    if (action.rfind("goto:", 0) == 0) return std::optional<std::string>(action.substr(5));
    if (action.rfind("builtin:", 0) == 0) {
      std::string command = action.substr(8);
      auto handler = builtins().find(command);
      if (handler == builtins().end()) {
        TRY(t.Print("\nUnimplemented command: " + command + "\n"));
        continue;
      }
      // An error here, such as the one from Needs, also ends runMenu, without the logoff screen.
      TRY(handler->second(v, families_));
      continue;
    }
    TRY(t.Print("\nUnrecognized menu action: " + action + "\n"));
  }
}

Error Menus::printLogoffScreen(Visit& v) const {
  Terminal& t = v.terminal();
  // If the screen cannot be loaded, a one-line goodbye takes its place and the logoff goes on.
  auto screen = v.board().LoadScreen("logoff.ans");
  if (!screen) return t.Print("\nGoodbye, " + v.account().Username + "!" + "\n");
  return t.Print(ansi::RenderLayout(*screen, v.board().userVars(v.account(), v.node()), t.Width()));
}

}  // namespace quorvalis::bbs
