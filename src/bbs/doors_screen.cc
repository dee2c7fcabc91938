/*
 * Offers the doors that the caller's security level allows and runs the chosen one over the
 * caller's own connection. showDoors loops over menu and playDoor until Q or an error. playDoor
 * describes the caller in a session, hands over the input already typed, and takes back what the
 * door left unread.
 */
#include "bbs/doors_screen.h"

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::bbs {

Error showDoors(Visit& v, const DoorScreens& d) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  if (!v.mayPost()) return {};
  // Re-read at every visit, so a sysop's edits show without a restart.
  std::vector<doors::Door> all = d.load_doors ? d.load_doors() : d.doors;
  std::vector<doors::Door> list;
  for (auto& door : all) {
    // Numbers are given after this filter, so hidden doors leave no gaps and cannot be picked by
    // number. Moving is fine because all is a local copy.
    if (door.MinSL <= u.SecurityLevel) list.push_back(std::move(door));
  }
  if (list.empty()) return t.Print(kReset + "\nNo doors available." + "\n");
  for (;;) {
    std::string menu = kReset + "\n" + Cyan() + "Doors" + kReset + "\n";
    for (size_t i = 0; i < list.size(); i++) {
      menu += Sprintf("%2d) %s", static_cast<int>(i + 1), list[i].Name) + "\n";
    }
    menu += " Q) Back to menu\n\nPlay which? " + Yellow();
    TRY(t.Print(menu));
    std::string typed = TrimSpace(TRY(t.ReadLine()));
    TRY(t.Print(kReset));
    if (typed.empty()) continue;
    if (typed == "q" || typed == "Q") return {};
    auto n = ParseInt(typed);
    // The range is checked in 64 bits before the cast, so a negative or huge number never becomes
    // an index.
    if (n && *n >= 1 && *n <= static_cast<std::int64_t>(list.size())) {
      TRY(playDoor(v, list[static_cast<size_t>(*n - 1)]));
      continue;
    }
    TRY(t.Print(Red() + "Invalid selection." + kReset + "\n"));
  }
}

Error playDoor(Visit& v, const doors::Door& door) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  TRY(t.Print(kReset + "\r\n" + Yellow() + Sprintf("Launching %s...", door.Name) + kReset + "\n"));
  doors::Session session;
  session.RealName = u.Username;
  session.Handle = u.Username;
  session.AccessLevel = u.SecurityLevel;
  session.TimeLeftMinutes = 60;
  session.Node = t.Node > 0 ? t.Node : 1;
  session.UserID = u.ID;
  session.TotalCalls = static_cast<int>(u.TotalCalls);
  // With no earlier login recorded, LastCall keeps its default.
  if (u.LastLoginAt) session.LastCall = *u.LastLoginAt;
  session.BBSName = v.board().bbs_name;
  session.SysopName = v.board().sysop_name;
  session.RemoteIP = doors::remoteIP(t.Raw().RemoteAddr());
  session.UTF8 = t.CurrentCharset() == Charset::kUTF8;
  // The Enter that chose the door is the board's; what came after it, the door's.
  const std::string typed = t.HandOver();
  std::string typed_ahead;
  // The error is held, not returned with TRY: the leftover keys must go back to the terminal and
  // the caller to the menu even when the door failed.
  Error err = doors::Run(t.Raw(), door, session, &typed_ahead, typed);
  // Keys typed as the door ended are the BBS's again.
  t.Retype(typed_ahead);
  if (err.failed()) v.board().Warn("door %s ended abnormally for %s: %v", door.Name, u.Username, err);
  return t.Print(kReset + "\r\n" + Green() + Sprintf("Returned from %s.", door.Name) + kReset + "\n");
}

}  // namespace quorvalis::bbs
