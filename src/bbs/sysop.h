// The sysop's commands on the board: the account list, security levels,
// approving registrations, and the new-area dialogue shared by message and
// file areas.
//
// Thread-safety: used by the caller-session thread only; the account store
// is thread-safe and shared by every visit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bbs/visit.h"
#include "user/user.h"

namespace quorvalis::bbs {

// What the sysop screens touch besides the visit.
struct SysopScreens {
  user::Store& users;
  int new_user_sl = 0;
};

Error ListUsers(Visit& v, const SysopScreens& s);
// Sets another account's (or the sysop's own) security level.
Error SetSecurityLevel(Visit& v, const SysopScreens& s);
// Lists the accounts waiting for approval and approves one at the board's
// new-user level.
Error ApproveAccount(Visit& v, const SysopScreens& s);

// The answers of the new-area dialogue.
struct NewAreaAnswers {
  std::string tag, name, description, network;
  int first_level = 0;   // read / download
  int second_level = 0;  // post / upload
};
// Asks for a new area: the answers, or none when the sysop cancelled or gave
// an invalid level (the notice already shown).
Result<std::optional<NewAreaAnswers>> AskNewArea(Terminal& t, const std::string& first_level_prompt,
                                                 const std::string& second_level_prompt);
// The kind of area a dialogue creates.
struct NewAreaKind {
  std::string first_level_prompt;
  std::string second_level_prompt;
  std::string noun;              // "message area", in the log line
  const ErrorKind& tag_taken;    // the store's error for a tag in use
};
// The whole dialogue: asks, creates the area with create, and tells the
// sysop (and the log) how it went.
Error CreateAreaDialogue(Visit& v, const NewAreaKind& kind,
                         const std::function<Error(const NewAreaAnswers&)>& create);
// The dialogue for a store of areas (message or file areas).
template <class AreaStore>
Error CreateAreaIn(Visit& v, AreaStore& store, const NewAreaKind& kind) {
  return CreateAreaDialogue(v, kind, [&](const NewAreaAnswers& a) {
    return store
        .CreateArea(a.tag, a.name, a.description, a.network, a.first_level, a.second_level)
        .err();
  });
}

}  // namespace quorvalis::bbs
