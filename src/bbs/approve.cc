// Approving a registration from the sysop menu: with new-user approval on, a
// caller who registers waits at the pending level until this (or the
// command line) validates the account.
#include "base/format.h"
#include "base/strings.h"
#include "bbs/sysop.h"

namespace quorvalis::bbs {

// Shows the unvalidated accounts, asks for one handle and approves it at the configured NewUserSL.
// Failures of the user store or the terminal go back to the caller, while a mistyped or unsuitable
// handle is just reported on the screen.
Error approveAccount(Server& s, Terminal& t, user::User& me) {
  auto all = s.options().Users->ListAll();
  if (!all) return all.error();
  std::string out;
  for (const auto& u : *all) {
    if (u.Validated) continue;
    out += Sprintf("%-21s%-5d%s\n", u.Username, u.SecurityLevel,
                   t.Time(u.CreatedAt).Format("%Y-%m-%d %H:%M %Z"));
  }
  // The text doubles as the count: no row written means nobody is waiting.
  if (out.empty()) {
    TRY(t.Print(Reset + "\n" + Green() + "No accounts are waiting for approval." + Reset + "\n"));
    return s.pauseForKey(t);
  }
  TRY(t.Print("\n" + Cyan() + "Waiting for approval  SL   Registered" + Reset + "\n" + out));
  TRY(t.Print(Reset + "\nHandle to approve (Enter to cancel): " + Yellow()));
  std::string name = TrimSpace(TRY(t.ReadLine()));
  if (name.empty()) return t.Print(Reset + "Cancelled." + "\n");
  auto target = s.options().Users->ByUsername(name);
  if (!target) {
    if (Is(target.error(), user::ErrNotFound))
      return t.Print(Reset + Red() + "No such user." + "\n");
    return target.error();
  }
  const int level = s.options().NewUserSL;
  Error err = s.options().Users->Approve(target->ID, level);
  // The list is a snapshot and any handle can be typed, so Approve itself has the last word on
  // whether the account is still pending.
  if (Is(err, user::ErrNotPending)) {
    return t.Print(Reset + Red() + "That account is not waiting for approval." + "\n");
  }
  TRY(err);
  s.Info("%s approved the account of %s (SL %d)", me.Username, target->Username, level);
  return t.Print(Reset + Green() + Sprintf("%s is approved (SL %d).", target->Username, level) +
                 "\n");
}

}  // namespace quorvalis::bbs
