// The sysop's commands. Approving a registration: with new-user approval on,
// a caller who registers waits at the pending level until this (or the
// command line) validates the account.
#include "bbs/sysop.h"

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::bbs {

namespace {

// The account named at a prompt; none (the caller told) when there is none.
Result<std::optional<user::User>> AskAccount(Visit& v, user::Store& users,
                                             const std::string& prompt) {
  Terminal& t = v.terminal();
  // Trimmed first, so an answer of nothing but spaces counts as empty and cancels.
  std::string name = TrimSpace(TRY(Prompt(t, prompt)));
  if (name.empty()) {
    TRY(PrintCancelled(t));
    return std::optional<user::User>();
  }
  auto target = users.ByUsername(name);
  if (!target) {
    // Only an unknown name is the sysop's to correct; any other store error goes up to the caller
    // instead of being shown as "No such user."
    if (!Is(target.error(), user::ErrNotFound)) return target.error();
    TRY(t.Print(kReset + Red() + "No such user." + "\n"));
    return std::optional<user::User>();
  }
  return std::optional<user::User>(std::move(*target));
}

}  // namespace

// Gathers the whole table in one string and prints it once, so a failing store shows an error and
// not half a list.
Error ListUsers(Visit& v, const SysopScreens& s) {
  Terminal& t = v.terminal();
  std::vector<user::User> all = TRY(s.users.ListAll());
  std::string out = "\n" + Cyan() + "Username             SL   Calls  Last login" + kReset + "\n";
  for (const auto& u : all) {
    std::string last = u.LastLoginAt ? t.Time(*u.LastLoginAt).Format("%Y-%m-%d %H:%M %Z") : "never";
    // The widths 21, 5 and 7 match the header's column starts; a longer name is not cut and pushes
    // its row to the right.
    out += Sprintf("%-21s%-5d%-7d%s", u.Username, u.SecurityLevel, u.TotalCalls, last);
    out += "\n";
  }
  TRY(t.Print(out));
  return v.pauseForKey();
}

Error SetSecurityLevel(Visit& v, const SysopScreens& s) {
  Terminal& t = v.terminal();
  user::User& me = v.account();
  auto target = TRY(AskAccount(v, s.users, "\nUsername to modify: "));
  // AskAccount has already printed why there is no account, so this ends quietly and without an
  // error.
  if (!target) return {};
  TRY(t.Print(kReset + Sprintf("Current security level for %s: %d", target->Username,
                               target->SecurityLevel) + "\n"));
  int level = TRY(promptSecurityLevel(t, "New security level (0-255): "));
  // A negative level is the prompt's sign for an unusable answer; 0 is a valid level and passes.
  if (level < 0) return t.Print(kReset + Red() + "Invalid security level." + "\n");
  Error err = s.users.SetSecurityLevel(target->ID, level);
  // The store refuses to demote the last sysop. This has to be tested before TRY, which would
  // return the refusal as a failure of the command.
  if (Is(err, user::ErrLastSysop)) {
    return t.Print(kReset + Red() + "Cannot demote the last sysop-level account." + "\n");
  }
  TRY(err);
  v.board().Info("%s set %s's security level to %d", me.Username, target->Username, level);
  // target is a separate object from the visit's account, so a sysop who changes their own level
  // needs it set here too for the rest of the call.
  if (target->ID == me.ID) me.SecurityLevel = level;
  return PrintDone(t, Sprintf("%s is now SL %d.", target->Username, level));
}

// Lists the accounts not yet validated, then lets the store decide whether the one named can be
// approved. The level given is the board's new-user level, whatever level the list showed.
Error ApproveAccount(Visit& v, const SysopScreens& s) {
  Terminal& t = v.terminal();
  std::vector<user::User> all = TRY(s.users.ListAll());
  std::string out;
  for (const auto& u : all) {
    if (u.Validated) continue;
    out += Sprintf("%-21s%-5d%s\n", u.Username, u.SecurityLevel,
                   t.Time(u.CreatedAt).Format("%Y-%m-%d %H:%M %Z"));
  }
  // An empty table means no account was pending, so no separate count is kept.
  if (out.empty()) {
    TRY(t.Print(kReset + "\n" + Green() + "No accounts are waiting for approval." + kReset + "\n"));
    return v.pauseForKey();
  }
  TRY(t.Print("\n" + Cyan() + "Waiting for approval  SL   Registered" + kReset + "\n" + out));
  auto target = TRY(AskAccount(v, s.users, "\nHandle to approve (Enter to cancel): "));
  if (!target) return {};
  const int level = s.new_user_sl;
  Error err = s.users.Approve(target->ID, level);
  // The prompt takes any username, not just the listed ones, so a validated account can be named;
  // another visit may also have approved it since the list was read.
  if (Is(err, user::ErrNotPending)) {
    return t.Print(kReset + Red() + "That account is not waiting for approval." + "\n");
  }
  TRY(err);
  v.board().Info("%s approved the account of %s (SL %d)", v.account().Username, target->Username,
                 level);
  return t.Print(kReset + Green() + Sprintf("%s is approved (SL %d).", target->Username, level) +
                 "\n");
}

// Has three outcomes: an error when the terminal fails, an empty optional when the dialogue
// stopped with its notice shown, or the full answers. Tag and name are required; description and
// network may be empty.
Result<std::optional<NewAreaAnswers>> AskNewArea(Terminal& t, const std::string& first_level_prompt,
                                                 const std::string& second_level_prompt) {
  // Ends the dialogue without answers, the notice printed.
  auto stop = [](Error printed) -> Result<std::optional<NewAreaAnswers>> {
    // If the notice itself could not be printed, that error is returned in place of the empty
    // answer.
    TRY(printed);
    return std::optional<NewAreaAnswers>();
  };
  const auto invalid_level = [&] { return t.Print(kReset + Red() + "Invalid security level." + "\n"); };
  NewAreaAnswers a;
  a.tag = TrimSpace(TRY(Prompt(t, "\nArea tag (short, no spaces): ")));
  if (a.tag.empty()) return stop(PrintCancelled(t));
  a.name = TrimSpace(TRY(Prompt(t, "Area name: ")));
  if (a.name.empty()) return stop(PrintCancelled(t));
  a.description = TRY(Prompt(t, "Description: "));
  a.network =
      TrimSpace(TRY(Prompt(t, "Network (optional, e.g. fsxNet, FidoNet; blank for local-only): ")));
  a.first_level = TRY(promptSecurityLevel(t, first_level_prompt));
  if (a.first_level < 0) return stop(invalid_level());
  a.second_level = TRY(promptSecurityLevel(t, second_level_prompt));
  if (a.second_level < 0) return stop(invalid_level());
  return std::optional<NewAreaAnswers>(std::move(a));
}

// Runs create only once all answers are in, and writes the log line only after it succeeds.
Error CreateAreaDialogue(Visit& v, const NewAreaKind& kind,
                         const std::function<Error(const NewAreaAnswers&)>& create) {
  Terminal& t = v.terminal();
  auto answers = TRY(AskNewArea(t, kind.first_level_prompt, kind.second_level_prompt));
  if (!answers) return {};
  const NewAreaAnswers& a = *answers;
  Error err = create(a);
  // Each kind of area brings its own error for a used tag, so the check compares with
  // kind.tag_taken; other errors go up through TRY.
  if (Is(err, kind.tag_taken)) return t.Print(kReset + Red() + "That tag is already in use." + "\n");
  TRY(err);
  v.board().Info("%s created %s %q (%s)", v.account().Username, kind.noun, a.name, a.tag);
  return PrintDone(t, Sprintf("Area %q created.", a.name));
}

}  // namespace quorvalis::bbs
