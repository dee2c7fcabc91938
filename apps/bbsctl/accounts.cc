// Accounts and areas: listing, approval, levels, passwords, deletion, and the
// pending and hidden flags of areas.
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "base/strings.h"
#include "cli.h"
#include "file/file.h"
#include "message/message.h"
#include "session/session.h"
#include "user/user.h"

namespace quorvalis::ctl {

namespace {

// ---- users ----

Json UserJson(const user::User& u) {
  // Times are formatted timestamps here, whereas the table shows local time. An account that never
  // logged in gets a null last_login_at, so the key is present either way.
  return Json{{"id", u.ID},
              {"username", u.Username},
              {"real_name", u.RealName},
              {"security_level", u.SecurityLevel},
              {"validated", u.Validated},
              {"total_calls", u.TotalCalls},
              {"created_at", FormatTimestamp(u.CreatedAt)},
              {"last_login_at", u.LastLoginAt ? Json(FormatTimestamp(*u.LastLoginAt)) : Json()}};
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
  // LocalMillis takes milliseconds since the epoch, so finer parts are cut off: 1.2345 s becomes
  // 1234.
  return LocalMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

Result<user::User> FindUser(user::Store& users, const std::string& handle) {
  // Blanks around the handle are dropped for the lookup, while the error quotes the argument as
  // typed.
  auto u = users.ByUsername(TrimSpace(handle));
  // Only a missing account is reworded; a database failure passes through to the caller in u.
  if (!u && Is(u.error(), user::ErrNotFound)) return Errorf("no account named %q", handle);
  return u;
}

Error UsersList(Env& env, const Invocation& inv) {
  user::Store users(*env.db);
  auto all = TRY(users.ListAll());
  const bool pending_only = inv.Has("pending");
  Json rows = Json::array();
  Table t({"ID", "HANDLE", "REAL NAME", "SL", "STATUS", "CALLS", "LAST LOGIN"});
  for (const auto& u : all) {
    // The filter works on the full list after it is read, and skips a row in both the JSON and the
    // table.
    if (pending_only && u.Validated) continue;
    rows.push_back(UserJson(u));
    t.Add({std::to_string(u.ID), Printable(u.Username), Printable(u.RealName),
           std::to_string(u.SecurityLevel), u.Validated ? "ok" : "pending",
           std::to_string(u.TotalCalls), u.LastLoginAt ? LocalTime(*u.LastLoginAt) : "never"});
  }
  // The empty text follows the filter, since an empty --pending list does not mean there are no
  // accounts.
  env.List(rows, t, pending_only ? "No accounts are waiting for approval." : "No accounts yet.");
  return {};
}

Error UsersApprove(Env& env, const Invocation& inv) {
  // The configured level for new users applies unless --level is given. A bad level ends the
  // command before the account is even looked up.
  int level = env.cfg.bbs.new_user_sl;
  if (auto v = inv.Value("level")) level = TRY(ParseLevel(*v));
  user::Store users(*env.db);
  auto u = TRY(FindUser(users, inv.args[0]));
  // The store refuses an account that is not pending, so repeating an approval cannot be used to
  // change the level of one already validated; set-level does that.
  Error err = users.Approve(u.ID, level);
  if (Is(err, user::ErrNotPending)) return Errorf("%s is not waiting for approval", u.Username);
  TRY(err);
  env.Audit("approved the account of %s (SL %d)", u.Username, level);
  // The copy in u dates from before the approval, so the account is read again for the JSON to
  // show its new level and validated state.
  u = TRY(users.ByID(u.ID));
  env.Done(Sprintf("Approved %s (SL %d).", u.Username, level), UserJson(u));
  return {};
}

Error UsersSetLevel(Env& env, const Invocation& inv) {
  // Parsed first, so an invalid level is reported without touching the database.
  int level = TRY(ParseLevel(inv.args[1]));
  user::Store users(*env.db);
  auto u = TRY(FindUser(users, inv.args[0]));
  // Whether this is the last sysop-level account is decided in the store, and the refusal is
  // translated here into what to do next.
  Error err = users.SetSecurityLevel(u.ID, level);
  if (Is(err, user::ErrLastSysop)) {
    return Errorf("%s is the last sysop-level account; raise another account to 255 first",
                  u.Username);
  }
  TRY(err);
  env.Audit("set %s's security level to %d", u.Username, level);
  // Read again so that the JSON carries the stored level and not the old one.
  u = TRY(users.ByID(u.ID));
  env.Done(Sprintf("%s is now SL %d.", u.Username, level), UserJson(u));
  return {};
}

// One line from standard input; without echo when it is a terminal.
Result<std::string> ReadSecret(const std::string& prompt) {
  // Decides the whole course: a terminal gets a prompt and hidden typing, while piped input is
  // read with neither.
  const bool tty = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    // The prompt goes to standard error, which keeps it out of output that a script captures from
    // standard output.
    std::cerr << prompt << std::flush;
    // The settings are saved before the change, so the same ones can be put back after reading.
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    // Only echo is switched off; line editing and the interrupt key go on working as the terminal
    // had them.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input not yet read, so keys pressed before the prompt do not become
    // part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The result is kept rather than acted on at once, because echo must be restored even when the
  // read fails.
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    std::cerr << "\n";
  }
  // Fails only when input ends with nothing read. A last line without a newline still counts, and
  // an empty line is returned as an empty string for the caller to judge.
  if (!got) return Errorf("no password given on standard input");
  // Piped text with CRLF line ends leaves a carriage return behind: "abc\r" becomes "abc". Without
  // this it would become part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error UsersResetPassword(Env& env, const Invocation& inv) {
  user::Store users(*env.db);
  auto u = TRY(FindUser(users, inv.args[0]));
  std::string password = TRY(ReadSecret(Sprintf("New password for %s: ", u.Username)));
  // Checked before the second prompt, so a password that is too short is turned down without being
  // asked for again. This also catches an empty line.
  if (password.size() < static_cast<size_t>(user::MinPasswordLength)) {
    return Errorf("the password must be at least %d characters", user::MinPasswordLength);
  }
  // Hidden typing can hide a slip, so a terminal is asked twice. Piped input supplies one line,
  // and a second read would find none.
  if (isatty(STDIN_FILENO) == 1) {
    std::string again = TRY(ReadSecret("Again: "));
    if (again != password) return Errorf("the passwords did not match; nothing changed");
  }
  TRY(users.ResetPassword(u.ID, password));
  env.Audit("reset the password of %s", u.Username);
  // The JSON is built from the account as read before the reset; none of its fields concern the
  // password.
  env.Done(Sprintf("New password set for %s.", u.Username), UserJson(u));
  return {};
}

Error UsersDelete(Env& env, const Invocation& inv) {
  user::Store users(*env.db);
  auto u = TRY(FindUser(users, inv.args[0]));
  // Comes after the lookup, so an unknown handle is reported first and the warning can name the
  // account.
  if (!inv.Has("yes")) {
    return Errorf("deleting %s also deletes the mail addressed to it; add --yes to go ahead",
                  u.Username);
  }
  session::Store nodes(*env.db);
  // Looks through the node table for a visit under this name, ignoring case. If the table cannot
  // be read, the command stops instead of deleting.
  for (const auto& n : TRY(nodes.List())) {
    if (EqualFold(n.Username, u.Username)) {
      return Errorf("%s is online on node %d; delete the account after they log off", u.Username,
                    n.Node);
    }
  }
  // The remaining refusals come from the store: the last sysop-level account, and echomail still
  // waiting for the mailer. Each gets its own wording before TRY passes on anything else.
  Error err = users.Delete(u.ID);
  if (Is(err, user::ErrLastSysopDelete)) {
    return Errorf("%s is the last sysop-level account and cannot be deleted", u.Username);
  }
  if (Is(err, user::ErrUnsentEchomail)) {
    return Errorf("%s has echomail the mailer has not sent yet; try again after it has",
                  u.Username);
  }
  TRY(err);
  env.Audit("deleted the account of %s", u.Username);
  // The account is gone by now; the reply describes it from the copy read at the start.
  env.Done(Sprintf("Deleted %s.", u.Username), UserJson(u));
  return {};
}

// ---- areas ----

std::string AreaState(bool pending, bool hidden) {
  // Pending comes first and hidden is added to it, so an area that is both reads "pending,
  // hidden"; "ok" means neither.
  if (pending) return hidden ? "pending, hidden" : "pending";
  return hidden ? "hidden" : "ok";
}

// What message and file areas have in common, in the order scripts see it.
template <class Area>
Json AreaJson(std::string_view kind, const Area& a) {
  // Works for any type with ID, Tag, Name and Network. The callers below add the fields of their
  // own kind to the object.
  return Json{
      {"kind", kind}, {"id", a.ID}, {"tag", a.Tag}, {"name", a.Name}, {"network", a.Network}};
}

Json MessageAreaJson(const message::Area& a) {
  Json j = AreaJson("message", a);
  j["min_sl_read"] = a.MinSLRead;
  j["min_sl_write"] = a.MinSLWrite;
  j["pending"] = a.Pending;
  j["hidden"] = a.Hidden;
  return j;
}

Json FileAreaJson(const file::Area& a) {
  // Unlike a message area's, this object has no "hidden" key.
  Json j = AreaJson("file", a);
  j["min_sl_download"] = a.MinSLDownload;
  j["min_sl_upload"] = a.MinSLUpload;
  j["pending"] = a.Pending;
  return j;
}

// Lists areas of either kind, the pending ones alone when asked; cells gives
// the kind's own columns after the tag, name and network.
template <class Area>
void ListAreas(Env& env, const std::vector<Area>& areas, bool pending_only, Table t,
               Json (*to_json)(const Area&), std::vector<std::string> (*cells)(const Area&),
               const std::string& empty_text) {
  // The caller's table brings its headings, and cells must supply one value for each heading after
  // the first three. Both callers have six headings and give three cells.
  Json rows = Json::array();
  for (const auto& a : areas) {
    if (pending_only && !a.Pending) continue;
    rows.push_back(to_json(a));
    // A missing network shows as a dash in the table; the JSON keeps the empty text.
    std::vector<std::string> row = {Printable(a.Tag), Printable(a.Name),
                                    a.Network.empty() ? "-" : Printable(a.Network)};
    // The vector that cells returns lives until the loop ends and belongs to nobody else, so its
    // strings can be moved out.
    for (std::string& cell : cells(a)) row.push_back(std::move(cell));
    t.Add(std::move(row));
  }
  env.List(rows, t, empty_text);
}

Error AreasList(Env& env, const Invocation& inv) {
  const bool pending_only = inv.Has("pending");
  if (inv.Has("file")) {
    file::Store files(*env.db, env.cfg.bbs.files_dir);
    // The area type is spelled out because it cannot be deduced from a lambda. The lambda must
    // capture nothing, or it would not convert to the plain function pointer ListAreas takes.
    ListAreas<file::Area>(
        env, TRY(files.AreasForSysop()), pending_only,
        Table({"TAG", "NAME", "NETWORK", "DOWNLOAD SL", "UPLOAD SL", "STATE"}), FileAreaJson,
        [](const file::Area& a) -> std::vector<std::string> {
          // The hidden part is fixed to false, so a file area reads either "pending" or "ok".
          return {std::to_string(a.MinSLDownload), std::to_string(a.MinSLUpload),
                  AreaState(a.Pending, false)};
        },
        "No file areas.");
    return {};
  }
  message::Store messages(*env.db);
  ListAreas<message::Area>(
      env, TRY(messages.AreasForSysop()), pending_only,
      Table({"TAG", "NAME", "NETWORK", "READ SL", "WRITE SL", "STATE"}), MessageAreaJson,
      [](const message::Area& a) -> std::vector<std::string> {
        return {std::to_string(a.MinSLRead), std::to_string(a.MinSLWrite),
                AreaState(a.Pending, a.Hidden)};
      },
      "No message areas.");
  return {};
}

Result<message::Area> FindMessageArea(message::Store& store, const std::string& tag) {
  auto a = store.AreaByTag(tag);
  // Turns the store's not-found error into one that quotes the tag; other errors go back unchanged
  // inside the result.
  if (!a && Is(a.error(), message::ErrAreaNotFound)) return Errorf("no message area %q", tag);
  return a;
}

Result<file::Area> FindFileArea(file::Store& store, const std::string& tag) {
  auto a = store.AreaByTag(tag);
  if (!a && Is(a.error(), file::ErrAreaNotFound)) return Errorf("no file area %q", tag);
  return a;
}

// Approves a pending area of either kind: noun is "message area" or "file area".
template <class Store, class Area>
Error ApproveArea(Env& env, Store& store, Result<Area> found, std::string_view noun,
                  Json (*to_json)(const Area&)) {
  // The lookup arrives as a Result, so a failed search for either kind of area ends here, before
  // the store is asked to change anything.
  Area a = TRY(std::move(found));
  // This check uses the area as just looked up, and an area already approved is reported instead
  // of being approved and audited again.
  if (!a.Pending) return Errorf("%s %s is not waiting for approval", noun, a.Tag);
  TRY(store.Approve(a.ID));
  env.Audit("approved %s %s", noun, a.Tag);
  // The local copy is brought in line with the store once the approval has succeeded, so the JSON
  // shows the new state without another read.
  a.Pending = false;
  env.Done(Sprintf("Approved %s %s.", noun, a.Tag), to_json(a));
  return {};
}

Error AreasApprove(Env& env, const Invocation& inv) {
  const std::string& tag = inv.args[0];
  if (inv.Has("file")) {
    file::Store files(*env.db, env.cfg.bbs.files_dir);
    // The store and area types are deduced from the arguments, so the finder, the noun and the
    // JSON function must all be of the same kind.
    return ApproveArea(env, files, FindFileArea(files, tag), "file area", FileAreaJson);
  }
  message::Store messages(*env.db);
  return ApproveArea(env, messages, FindMessageArea(messages, tag), "message area",
                     MessageAreaJson);
}

// Makes the handler for hide or unhide, with the flag captured by value for when the command runs
// later.
std::function<Error(Env&, const Invocation&)> SetHidden(bool hidden) {
  return [hidden](Env& env, const Invocation& inv) -> Error {
    message::Store messages(*env.db);
    auto a = TRY(FindMessageArea(messages, inv.args[0]));
    // The present state is not checked first: hiding an area that is already hidden succeeds and
    // is audited like a first time.
    TRY(messages.SetHidden(a.ID, hidden));
    env.Audit("%s message area %s", hidden ? "hid" : "unhid", a.Tag);
    // Set after the store accepted the change, so that the JSON reports the new state.
    a.Hidden = hidden;
    env.Done(Sprintf("Message area %s is %s.", a.Tag,
                     hidden ? "hidden from callers" : "shown to callers again"),
             MessageAreaJson(a));
    return {};
  };
}

}  // namespace

// Flags are listed apart from options that take a value and do not count as arguments, so "delete
// HANDLE --yes" has one argument. The two counts near the end of each entry are what let handlers
// read args[0] or args[1] directly.
void AddAccountCommands(std::vector<Command>& out) {
  out.push_back({"users",
                 "list",
                 "[--pending]",
                 "List accounts, pending ones marked",
                 "  --pending  only the accounts waiting for approval\n",
                 {},
                 {"pending"},
                 0,
                 0,
                 UsersList});
  out.push_back({"users",
                 "approve",
                 "HANDLE [--level N]",
                 "Approve an account waiting for approval",
                 "The account is validated at bbs.new_user_sl (or --level N); the caller may\n"
                 "post, upload and open doors from the next login on.\n",
                 {"level"},
                 {},
                 1,
                 1,
                 UsersApprove});
  out.push_back({"users",
                 "set-level",
                 "HANDLE LEVEL",
                 "Set an account's security level (0-255)",
                 "The last account at level 255 cannot be lowered.\n",
                 {},
                 {},
                 2,
                 2,
                 UsersSetLevel});
  // The minimum length is written out in this help text, apart from user::MinPasswordLength, so a
  // change to one needs a change to the other.
  out.push_back({"users",
                 "reset-password",
                 "HANDLE",
                 "Set a new password for an account",
                 "Asks for the password twice on a terminal; otherwise reads one line from\n"
                 "standard input. At least 6 characters; stored as a bcrypt hash.\n",
                 {},
                 {},
                 1,
                 1,
                 UsersResetPassword});
  out.push_back({"users",
                 "delete",
                 "HANDLE --yes",
                 "Delete an account",
                 "Posts, uploads and sent netmail stay under the account's name; netmail\n"
                 "addressed to it is deleted with it. The last sysop-level account and an\n"
                 "account online now cannot be deleted.\n",
                 {},
                 {"yes"},
                 1,
                 1,
                 UsersDelete});
  // The two flags combine: --file picks the kind of area and --pending narrows either list.
  out.push_back({"areas",
                 "list",
                 "[--file] [--pending]",
                 "List message areas (or file areas) with their state",
                 "  --file     file areas instead of message areas\n"
                 "  --pending  only the areas waiting for approval\n",
                 {},
                 {"file", "pending"},
                 0,
                 0,
                 AreasList});
  out.push_back({"areas",
                 "approve",
                 "TAG [--file]",
                 "Approve an area the mailer created for an unknown echo",
                 "Callers see the area from their next visit to the area list.\n",
                 {},
                 {"file"},
                 1,
                 1,
                 AreasApprove});
  // SetHidden is called here, once for each direction, and both commands cover message areas only.
  out.push_back({"areas",
                 "hide",
                 "TAG",
                 "Hide a message area from callers",
                 "",
                 {},
                 {},
                 1,
                 1,
                 SetHidden(true)});
  out.push_back({"areas",
                 "unhide",
                 "TAG",
                 "Show a hidden message area to callers again",
                 "",
                 {},
                 {},
                 1,
                 1,
                 SetHidden(false)});
}

}  // namespace quorvalis::ctl
