// Menu dispatch and the small built-in commands that belong to no screen of
// their own: who is online, version, the sysop's account list and levels.
#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/doors_screen.h"
#include "bbs/extras.h"
#include "bbs/screens.h"
#include "bbs/server.h"
#include "bbs/sysop.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

std::string Lookup(const ansi::Vars& vars, const std::string& name) {
  auto it = vars.find(name);
  return it != vars.end() ? it->second : std::string();
}

// Length of the run of ANSI sequences at the very end of text.
size_t TrailingEscapesLength(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    if (end == 0) break;
    char last = text[end - 1];
    if (!((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z'))) break;
    size_t i = end - 1;
    while (i > 0 && ((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == ';')) i--;
    if (i < 2 || text[i - 1] != '[' || text[i - 2] != '\x1b') break;
    end = i - 2;
  }
  return text.size() - end;
}

Error Who(Server& s, Terminal& t, user::User&) {
  auto nodes = s.options().Nodes->List();
  if (!nodes) return nodes.error();
  std::string out = "\n" + Cyan() + "Node  Handle               Terminal    Connected" + Reset + "\n";
  for (const auto& n : *nodes) {
    // The terminal type is whatever the client claimed before logging in.
    out += Sprintf("%-6d%-21s%-12s%s", n.Node, ansi::SanitizeLine(n.Username),
                   ansi::SanitizeLine(n.TermType), t.Time(n.ConnectedAt).Format("%H:%M:%S %Z"));
    out += "\n";
  }
  TRY(t.Print(out));
  return s.pauseForKey(t);
}

Error ShowVersion(Server& s, Terminal& t, user::User&) {
  TRY(t.Print("\n" + std::string(Version) + "\n"));
  return s.pauseForKey(t);
}

Error ListUsers(Server& s, Terminal& t, user::User&) {
  auto all = s.options().Users->ListAll();
  if (!all) return all.error();
  std::string out = "\n" + Cyan() + "Username             SL   Calls  Last login" + Reset + "\n";
  for (const auto& u : *all) {
    std::string last = u.LastLoginAt ? t.Time(*u.LastLoginAt).Format("%Y-%m-%d %H:%M %Z") : "never";
    out += Sprintf("%-21s%-5d%-7d%s", u.Username, u.SecurityLevel, u.TotalCalls, last);
    out += "\n";
  }
  TRY(t.Print(out));
  return s.pauseForKey(t);
}

Error SetSL(Server& s, Terminal& t, user::User& me) {
  TRY(t.Print(Reset + "\nUsername to modify: " + Yellow()));
  std::string name = TrimSpace(TRY(t.ReadLine()));
  if (name.empty()) return t.Print(Reset + "Cancelled." + "\n");
  auto target = s.options().Users->ByUsername(name);
  if (!target) {
    if (Is(target.error(), user::ErrNotFound)) return t.Print(Reset + Red() + "No such user." + "\n");
    return target.error();
  }
  TRY(t.Print(Reset + Sprintf("Current security level for %s: %d", target->Username,
                              target->SecurityLevel) + "\n"));
  int level = TRY(s.promptSecurityLevel(t, "New security level (0-255): "));
  if (level < 0) return t.Print(Reset + Red() + "Invalid security level." + "\n");
  Error err = s.options().Users->SetSecurityLevel(target->ID, level);
  if (Is(err, user::ErrLastSysop)) {
    return t.Print(Reset + Red() + "Cannot demote the last sysop-level account." + "\n");
  }
  TRY(err);
  s.Info("%s set %s's security level to %d", me.Username, target->Username, level);
  if (target->ID == me.ID) me.SecurityLevel = level;
  return t.Print(Reset + Green() + Sprintf("%s is now SL %d.", target->Username, level) + "\n");
}

// The browsing screens need their store; a board wired without it says so
// instead of failing on a missing store.
BuiltinHandler needsMessages(BuiltinHandler h) {
  return [h](Server& s, Terminal& t, user::User& u) -> Error {
    if (!s.options().Messages) return Errorf("bbs: no message store");
    return h(s, t, u);
  };
}
BuiltinHandler needsFiles(BuiltinHandler h) {
  return [h](Server& s, Terminal& t, user::User& u) -> Error {
    if (!s.options().Files) return Errorf("bbs: no file store");
    return h(s, t, u);
  };
}
BuiltinHandler needsNetmail(BuiltinHandler h) {
  return [h](Server& s, Terminal& t, user::User& u) -> Error {
    if (!s.options().Netmail || !s.options().Users) return Errorf("bbs: no netmail store");
    return h(s, t, u);
  };
}

}  // namespace

const std::map<std::string, BuiltinHandler>& builtins() {
  static const std::map<std::string, BuiltinHandler> table = {
      {"who", Who},
      {"version", ShowVersion},
      {"listusers", ListUsers},
      {"setsl", SetSL},
      {"approve", approveAccount},
      {"areas", needsMessages(showAreas)},
      {"createarea", needsMessages(sysopCreateArea)},
      {"newscan", needsMessages(newScan)},
      {"tome", needsMessages(toMe)},
      {"netmail", needsNetmail(showNetmail)},
      {"doors", showDoors},
      {"qwk", needsNetmail(needsMessages(downloadQWK))},
      {"qwkrep", needsNetmail(needsMessages(uploadQWKReply))},
      {"qwkareas", needsMessages(configureQWKAreas)},
      {"profile", needsMessages(showProfile)},
      {"stats", needsMessages(showProfile)},
      {"lastcallers", needsMessages(showLastCallers)},
      {"files", needsFiles(showFileAreas)},
      {"createfilearea", needsFiles(sysopCreateFileArea)},
      {"importfile", needsFiles(sysopImportFile)},
  };
  return table;
}

std::string finishHeaderLine(std::string_view text) {
  std::string_view head = text.substr(0, text.size() - TrailingEscapesLength(text));
  if (!head.empty() && (head.back() == '\n' || head.back() == '\r')) return std::string(text);
  return std::string(text) + "\r\n";
}

ansi::Rendered renderMenu(const menu::Menu& m, int security_level, const ansi::Vars& vars) {
  ansi::Rendered out;
  out.AppendLiteral(Reset + "\n" + Green());
  out.Append(ansi::RenderSpans(m.Title, vars));
  out.AppendLiteral(Reset + "\n");
  for (const auto& item : m.Items) {
    if (item.MinSL > security_level) continue;
    out.AppendLiteral(Sprintf("  [%s%s%s] ", Yellow(), item.Key, Green()));
    out.Append(ansi::RenderSpans(item.Label, vars));
    out.AppendLiteral("\n");
  }
  out.AppendLiteral("\n" + White());
  out.Append(ansi::RenderSpans("{USERNAME}", {{"USERNAME", Lookup(vars, "USERNAME")}}));
  out.AppendLiteral("> " + Reset);
  return out;
}

ansi::Rendered Server::renderMenuDisplay(const menu::Menu& m, const user::User& account,
                                         int node) {
  ansi::Vars vars = userVars(account, node);
  if (!m.Screen.empty()) {
    auto screen = ansi::LoadScreen(PathJoin(o_.ScreensDir, m.Screen));
    if (screen) return ansi::RenderSpans(*screen, vars);
    Warn("menu %q: could not load screen %q: %v", m.Name, m.Screen, screen.error());
  }
  return renderMenu(m, account.SecurityLevel, vars);
}

Error Server::runMenu(Terminal& t, user::User& account, int node, const std::string& name) {
  // goto: replaces the current menu rather than nesting a call, so a caller
  // who hops between menus all visit long uses no more stack than one menu.
  std::string current = name;
  for (;;) {
    auto found = o_.Menus.find(current);
    if (found == o_.Menus.end()) return Errorf("menu %q not found", current);
    Result<std::optional<std::string>> next = runOneMenu(t, account, node, found->second);
    if (!next.ok()) return next.error();
    if (!next->has_value()) break;  // logoff
    current = std::move(**next);
  }
  TRY(printLogoffScreen(t, account, node));
  return Error(errLogoff);
}

Result<std::optional<std::string>> Server::runOneMenu(Terminal& t, user::User& account, int node,
                                                      const menu::Menu& m) {
  for (;;) {
    TRY(t.Print(ansi::Layout(renderMenuDisplay(m, account, node), t.Width())));
    std::string typed = TrimSpace(TRY(t.ReadLine()));
    if (typed.empty()) continue;
    auto item = m.Find(typed, account.SecurityLevel);
    if (!item) {
      TRY(t.Print("\nUnknown command." "\n"));
      continue;
    }
    const std::string& action = item->Action;
    if (action == "logoff") return std::optional<std::string>();
    if (action.rfind("goto:", 0) == 0) return std::optional<std::string>(action.substr(5));
    if (action.rfind("builtin:", 0) == 0) {
      std::string command = action.substr(8);
      auto handler = builtins().find(command);
      if (handler == builtins().end()) {
        TRY(t.Print("\nUnimplemented command: " + command + "\n"));
        continue;
      }
      TRY(handler->second(*this, t, account));
      continue;
    }
    TRY(t.Print("\nUnrecognized menu action: " + action + "\n"));
  }
}

std::string Server::renderAreaHeader(Terminal& t, const user::User& account,
                                     const std::string& screen,
                                     const std::string& fallback_title) {
  auto text = ansi::LoadScreen(PathJoin(o_.ScreensDir, screen));
  if (!text) return finishHeaderLine(Reset + "\n" + Cyan() + fallback_title + Reset);
  ansi::Vars vars = {{"BBSNAME", o_.BBSName},
                     {"SYSOP", o_.SysopName},
                     {"USERNAME", account.Username},
                     {"SL", std::to_string(account.SecurityLevel)}};
  return finishHeaderLine(ansi::RenderLayout(*text, vars, t.Width()));
}

Result<int> Server::promptSecurityLevel(Terminal& t, const std::string& prompt) {
  if (Error err = t.Print(Reset + prompt + Yellow()); err.failed()) return err;
  auto line = t.ReadLine();
  if (!line) return line.error();
  std::string text = TrimSpace(*line);
  auto n = ParseInt(text);
  if (!n || *n < 0 || *n > 255) return -1;
  return static_cast<int>(*n);
}

}  // namespace quorvalis::bbs
