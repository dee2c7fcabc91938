// Callers' accounts in the `users` table: registration, password checks,
// profile fields, security levels, and the handles and real names nobody may
// take. Passwords are bcrypt hashes (cost 10, "$2b$"); hashes written by other
// bcrypt implementations ("$2a$", "$2y$") verify too.
//
// bcrypt takes tens of milliseconds on purpose, so it always runs before or
// after a database step, never while the database is held: a slow login never
// stalls other callers' statements.
//
// Thread-safety: Store is stateless apart from the shared database handle and
// may be used from any number of caller threads.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db.h"

namespace quorvalis::user {

inline constexpr int SLSysop = 255;          // sysop-level means this or more
inline constexpr int SLNewUser = 10;         // default level of a new row
inline constexpr int MinPasswordLength = 6;  // bytes
inline constexpr int MaxPlaceLen = 40;       // characters

inline constexpr ErrorKind ErrUsernameTaken{"user: username already taken"};
inline constexpr ErrorKind ErrInvalidCredentials{"user: invalid username or password"};
inline constexpr ErrorKind ErrNotFound{"user: not found"};
inline constexpr ErrorKind ErrPasswordTooShort{"user: password must be at least 6 characters"};
inline constexpr ErrorKind ErrRealNameRequired{"user: real name is required"};
inline constexpr ErrorKind ErrRealNameReserved{"user: that name is reserved"};
inline constexpr ErrorKind ErrInvalidTimezone{"user: unknown time zone"};
inline constexpr ErrorKind ErrLastSysop{"user: cannot demote the last sysop-level account"};
inline constexpr ErrorKind ErrNotPending{"user: account is not waiting for approval"};
inline constexpr ErrorKind ErrLastSysopDelete{"user: cannot delete the last sysop-level account"};
inline constexpr ErrorKind ErrUnsentEchomail{"user: account has echomail the mailer has not sent yet"};

// The character set a caller's screens go out in: found out at every
// connect (auto), or the caller's fixed choice.
enum class Charset { kAuto, kCP437, kUTF8 };
// The `charset` column's text: "auto", "cp437", "utf8".
std::string_view CharsetName(Charset c);
// Any other text (a value the web admin wrote, say) reads as auto.
Charset ParseCharset(std::string_view text);

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string RealName;
  int SecurityLevel = 0;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> LastLoginAt;
  std::int64_t TotalCalls = 0;
  std::string Timezone;  // zone name, empty when not set
  bool QWKRouting = false;
  std::string Place;  // the `location` column
  bool Validated = false;
  bool LineEditor = false;  // read by ByUsername only; nothing acts on it
  Charset TerminalCharset = Charset::kAuto;
  // Menus act on a single key (else the key and Enter, the default).
  bool SingleKeyMenus = false;
  // Messages are written in the full-screen editor (else the line editor).
  bool FullScreenEditor = false;

  // The zone in which to show times to this caller: UTC when Timezone is
  // empty or cannot be loaded.
  cctz::time_zone Location() const;
};

// Whether a registration waits for the sysop's approval.
enum class Approval { kValidated, kPending };

class Store {
 public:
  explicit Store(db::Database& db) : db_(db) {}

  // Creates an account. The very first account of the system becomes a
  // validated sysop (level 255) whatever level and approval are passed; that
  // decision is taken inside the insert's transaction. The password's length
  // is the caller's business.
  Result<User> RegisterNew(const std::string& username, const std::string& password, int level,
                           Approval approval);
  Result<bool> Exists(const std::string& username);
  // Checks the password and records the login (the returned record shows it).
  // An unknown name and a wrong password give the same ErrInvalidCredentials.
  Result<User> Authenticate(const std::string& username, const std::string& password);
  Result<User> ByID(std::int64_t id);
  Result<User> ByUsername(const std::string& username);
  Result<std::vector<User>> ListAll();
  Error SetRealName(std::int64_t id, const std::string& name);
  Error SetTimezone(std::int64_t id, const std::string& zone);
  Error SetQWKRouting(std::int64_t id, bool on);
  Error SetCharset(std::int64_t id, Charset charset);
  Error SetSingleKeyMenus(std::int64_t id, bool on);
  Error SetFullScreenEditor(std::int64_t id, bool on);
  Error ChangePassword(std::int64_t id, const std::string& current, const std::string& next);
  // Refuses (ErrLastSysop) to lower the last sysop-level account below 255.
  Error SetSecurityLevel(std::int64_t id, int level);
  Result<User> FirstSysop();
  // The caller cleans the text with CleanPlace first.
  Error SetPlace(std::int64_t id, const std::string& place);

  // Sysop operations (the command line and the sysop menu).
  // Validates a pending account at `level`; ErrNotPending when it is not pending.
  Error Approve(std::int64_t id, int level);
  // Sets a password without the current one (the sysop's reset); the
  // length is checked as for ChangePassword.
  Error ResetPassword(std::int64_t id, const std::string& password);
  // Deletes the account; its posts, uploads and sent netmail stay under its
  // name, mail addressed to it goes with it. Refuses the last sysop-level
  // account and an account whose echomail still waits to be sent.
  Error Delete(std::int64_t id);

 private:
  db::Database& db_;
};

// Collapses runs of white space to single spaces (trimming both ends) and
// says whether the result is acceptable: at most MaxPlaceLen characters and no
// control character (below 32, or 127). The cleaned text is returned either way.
std::pair<std::string, bool> CleanPlace(std::string_view text);

// Whether the trimmed, lower-cased text is a reserved handle / real name.
bool IsRestrictedUsername(std::string_view text);
bool IsRestrictedRealName(std::string_view text);

// Empty is valid (not set); "Local" and names the zone database cannot load
// are ErrInvalidTimezone.
Error ValidateTimezone(std::string_view zone);

// bcrypt at cost 10 ("$2b$"). Exposed for tests and tools that seed accounts.
Result<std::string> HashPassword(std::string_view password);
// True when password matches a "$2a$"/"$2b$"/"$2y$" hash; anything else never matches.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace quorvalis::user
