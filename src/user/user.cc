/*
 * Turns rows of the users table into User records and back, and holds the text, time zone and
 * password rules applied on the way. Single-account reads go through LoadUser, which runs
 * kSelectUser with a condition and hands the row to scanUser; ListAll shares both the column list
 * and scanUser, so the three must change together. Passwords pass through Crypt for hashing and
 * for checking, outside the database steps. Store methods that decide from what they read, such as
 * whether a sysop is left, keep the read and the write in one transaction. The remaining setters
 * are single UPDATE statements.
 */
#include "user/user.h"

#include <crypt.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::user {

namespace {

// bcrypt's cost is a power of two, so 10 means 2^10 = 1024 rounds. It applies to new hashes only:
// a stored hash carries its own cost, so changing this leaves existing passwords valid.
constexpr int kBcryptCost = 10;

// Entries must be lower case, because InTable compares them with folded text. The size must equal
// the number of entries: a larger one would pad the table with empty names, and blank input would
// then count as reserved.
constexpr std::array<std::string_view, 17> reservedUsernames = {
    "system",     "root",      "sysop",  "admin",     "administrator", "sysadmin",
    "sysadm",     "moderator", "mod",    "staff",     "support",       "helpdesk",
    "postmaster", "webmaster", "nobody", "anonymous", "guest"};

constexpr std::array<std::string_view, 14> reservedRealNames = {"system",
                                                                "root",
                                                                "sysop",
                                                                "system operator",
                                                                "system administrator",
                                                                "admin",
                                                                "administrator",
                                                                "sysadmin",
                                                                "sysadm",
                                                                "moderator",
                                                                "staff",
                                                                "support",
                                                                "anonymous",
                                                                "guest"};

// Every account read returns these columns in this order (scanUser).
constexpr std::string_view kSelectUser =
    "SELECT id, username, real_name, security_level, created_at, last_login_at, total_calls, "
    "timezone, qwk_routing, location, validated, charset, single_key_menus, full_screen_editor "
    "FROM users";

// ---- text helpers (UTF-8; an invalid byte counts as one character) ----

// Decodes the character at s[i]; returns it (or -1 for an invalid byte) and its length.
std::pair<utf8proc_int32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  // Stays negative for a malformed sequence, which callers use to tell an invalid byte from a real
  // character.
  utf8proc_int32_t cp = -1;
  // The remaining length is passed so that a sequence cut off at the end of the text is not read
  // past it.
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Reporting length 1 keeps the callers' loops moving: each advances by the returned length and
  // would hang on 0.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// Unicode white space (the White_Space property), as callers' terminals may
// send non-breaking and other wide spaces.
bool IsUnicodeSpace(utf8proc_int32_t c) {
  // The -1 of an invalid byte matches no case and fails the range test below, so such a byte is
  // part of a word.
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Splits at white space without copying: the views point into s, which must outlive them. " a  b"
// gives "a" and "b"; blank or empty text gives no fields.
std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeAt(s, i);
    if (IsUnicodeSpace(cp)) {
      // With start unset, this space follows another one or opens the text, so no empty field is
      // added.
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text meets no closing space and is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Trimmed and lower-cased with Unicode case mapping, so look-alikes such as
// the Kelvin sign in "HELPDESK" or a dotted capital I still count as reserved.
std::string FoldForCompare(std::string_view text) {
  std::string out;
  auto fields = UnicodeFields(text);
  // Without this, front() and back() below would be called on an empty vector.
  if (fields.empty()) return out;
  // Trim only: keep the inner spaces of "system operator" as written.
  const char* begin = fields.front().data();
  // Both pointers lie in the buffer behind text, as the fields are views of it, so their
  // difference is the trimmed length.
  const char* end = fields.back().data() + fields.back().size();
  std::string_view trimmed(begin, static_cast<size_t>(end - begin));
  for (size_t i = 0; i < trimmed.size();) {
    auto [cp, n] = DecodeAt(trimmed, i);
    if (cp < 0) {
      // An invalid byte is copied unchanged; it has no code point to lower or encode.
      out.push_back(trimmed[i]);
    } else {
      // Four bytes are the longest UTF-8 encoding. The lowered character may differ in length from
      // the original: the Kelvin sign takes three bytes, its lower case "k" one.
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += n;
  }
  return out;
}

// Matches the whole folded text, not a part of it: " SysOp " folds to "sysop" and is found, while
// "sysop1" is not.
template <size_t N>
bool InTable(const std::array<std::string_view, N>& table, std::string_view text) {
  std::string folded = FoldForCompare(text);
  for (auto name : table) {
    if (folded == name) return true;
  }
  return false;
}

// ---- time zones ----

// IANA names are slash-separated words of letters, digits, '_', '-', '+' (and
// '.'). Anything else is refused before the zone library sees it: it would
// open an absolute path or "../" path as a zone file, and it knows private
// forms ("file:", "libc:", "Fixed/UTC+01:00:00") that are no zone names.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& part : Split(name, "/")) {
    // Only whole parts equal to "." or ".." are refused here; a dot inside a longer part is
    // allowed by the character test below.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
  }
  return true;
}

// "Local" consists of plain letters and would pass PlausibleZoneName, so it needs its own test.
// When that test or the name check fails, tz is left untouched, so use it only after a true
// result.
bool LoadZone(std::string_view name, cctz::time_zone* tz) {
  if (name == "Local" || !PlausibleZoneName(name)) return false;
  return cctz::load_time_zone(std::string(name), tz);
}

// ---- bcrypt ----

bool IsBcryptHash(std::string_view hash) {
  // The length is tested first so that indexes 0 to 3 exist. A prefix with its cost, such as
  // "$2b$10$", is exactly 7 characters, so more than 7 means that something follows it.
  return hash.size() > 7 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

// Collects the differences of all bytes and tests them once at the end, so the time taken does not
// show where the first mismatch is. Leaving the loop early would undo that; only a difference in
// length returns at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// crypt_rn with the key material wiped afterwards. An empty result means failure.
std::string Crypt(std::string_view password, const char* setting, int* err) {
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed as crypt_rn wants
  // A private copy gives crypt_rn the terminating NUL that a string_view may lack, and can be
  // wiped afterwards. The caller's own password string is not touched.
  std::string key(password);
  errno = 0;
  const char* out = crypt_rn(key.c_str(), setting, data.get(), sizeof(crypt_data));
  *err = errno;
  // The output lives inside data, so it must be copied before data is wiped below.
  std::string result;
  // A failure may come back as NULL or as a "*0"/"*1" token.
  if (out && out[0] != '*') result = out;
  // A plain memset could be dropped by the compiler, since neither buffer is read again.
  explicit_bzero(key.data(), key.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

// ---- rows ----

// The account columns of kSelectUser, in order.
Result<User> scanUser(const db::Row& r) {
  User u;
  std::string created, charset;
  std::optional<std::string> last;
  // Scan fills the variables by position, so their order must follow kSelectUser exactly. The last
  // login is optional because the column is NULL until the first one.
  TRY(r.Scan(u.ID, u.Username, u.RealName, u.SecurityLevel, created, last, u.TotalCalls, u.Timezone,
             u.QWKRouting, u.Place, u.Validated, charset, u.SingleKeyMenus, u.FullScreenEditor));
  auto created_at = ParseTimestamp(created);
  if (!created_at) return Errorf("bad created_at %q for id %d", created, u.ID);
  u.CreatedAt = *created_at;
  if (last) {
    auto last_at = ParseTimestamp(*last);
    if (!last_at) return Errorf("bad last_login_at %q for id %d", *last, u.ID);
    u.LastLoginAt = *last_at;
  }
  // Unknown text becomes auto here, so unlike a bad timestamp it does not make the account
  // unreadable.
  u.TerminalCharset = ParseCharset(charset);
  return u;
}

// One account by a condition; ErrNotFound when there is none, other errors
// "user: load: %w". Runs on a held connection so transactions can use it.
template <class Arg>
Result<User> LoadUser(db::Tx& tx, std::string_view condition, const Arg& arg,
                      bool with_line_editor = false) {
  // The condition is pasted into the SQL as it stands, so pass fixed text only; the value belongs
  // in arg, which is bound to the condition's single placeholder.
  std::string sql(kSelectUser);
  // Replacing zero characters inserts the extra column after the last one of kSelectUser. That
  // list has 14 columns, indexes 0 to 13, so line_editor is read as index 14 below; adding a
  // column to the list shifts that index.
  if (with_line_editor) sql.replace(sql.find(" FROM users"), 0, ", line_editor");
  sql += " ";
  sql += condition;
  Result<User> user = Error(ErrNotFound);
  Error err = tx.QueryRow(
      sql,
      [&](const db::Row& r) {
        // The row callback returns nothing, so a row that cannot be parsed leaves its error in
        // user, which is looked at after the query's own errors.
        user = scanUser(r);
        if (user && with_line_editor) user->LineEditor = r.Bool(14);
      },
      arg);
  if (Is(err, db::ErrNoRows)) return Error(ErrNotFound);
  if (err.failed()) return Errorf("user: load: %w", err);
  if (!user) return Errorf("user: load: %w", user.error());
  return user;
}

}  // namespace

// ---- passwords ----

Result<std::string> HashPassword(std::string_view password) {
  // crypt() sees a C string: "abc\0xyz" would silently become "abc".
  if (password.find('\0') != std::string_view::npos) {
    return Error::New("password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cleared so that a nonzero value after a failure comes from this call and not from an earlier
  // one.
  errno = 0;
  // With no random bytes given, the library draws the salt from the system itself. Each call thus
  // gets its own salt, and hashing one password twice gives two different strings.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting)) {
    return errno ? Error::FromErrno(errno, "crypt_gensalt") : Error::New("crypt_gensalt failed");
  }
  int err = 0;
  std::string hash = Crypt(password, setting, &err);
  if (hash.empty()) return err ? Error::FromErrno(err, "crypt") : Error::New("crypt failed");
  return hash;
}

// Hashes the password again with the stored hash as the setting: crypt reads variant, cost and
// salt from its start, so a match reproduces the whole string. Hashes made at another cost
// therefore verify too.
bool CheckPassword(std::string_view password, std::string_view hash) {
  // Only bcrypt: crypt() would also accept DES, MD5 and other weak settings.
  if (!IsBcryptHash(hash) || password.find('\0') != std::string_view::npos) return false;
  std::string setting(hash);
  int err = 0;
  std::string out = Crypt(password, setting.c_str(), &err);
  return !out.empty() && ConstantTimeEqual(out, hash);
}

// ---- rules ----

std::pair<std::string, bool> CleanPlace(std::string_view text) {
  // "  New\t York " becomes "New York", 8 characters and acceptable: the tab is white space and is
  // gone before the control character test. Blank text gives an empty string, also acceptable.
  std::string cleaned;
  for (auto field : UnicodeFields(text)) {
    if (!cleaned.empty()) cleaned += ' ';
    cleaned += field;
  }
  size_t chars = 0;
  bool ok = true;
  for (size_t i = 0; i < cleaned.size();) {
    auto [cp, n] = DecodeAt(cleaned, i);
    // The test for cp >= 0 keeps the -1 of an invalid byte from being taken for a control
    // character.
    if (cp >= 0 && (cp < 32 || cp == 127)) ok = false;
    // Counts characters, not bytes: "Köln" in UTF-8 is 5 bytes but counts as 4.
    chars++;
    i += n;
  }
  if (chars > static_cast<size_t>(MaxPlaceLen)) ok = false;
  return {cleaned, ok};
}

bool IsRestrictedUsername(std::string_view text) { return InTable(reservedUsernames, text); }
bool IsRestrictedRealName(std::string_view text) { return InTable(reservedRealNames, text); }

Error ValidateTimezone(std::string_view zone) {
  if (zone.empty()) return {};
  cctz::time_zone tz;
  if (!LoadZone(zone, &tz)) return Error(ErrInvalidTimezone);
  return {};
}

// The stored name goes through LoadZone again, so it meets the same name rules as one being saved.
cctz::time_zone User::Location() const {
  cctz::time_zone tz;
  if (!Timezone.empty() && LoadZone(Timezone, &tz)) return tz;
  return cctz::utc_time_zone();
}

// ---- store ----

Result<User> Store::RegisterNew(const std::string& username, const std::string& password, int level,
                                Approval approval) {
  // Hash before touching the database: bcrypt must not hold it.
  auto hash = HashPassword(password);
  if (!hash) return Errorf("user: hash password: %w", hash.error());

  // Set inside the transaction and used after the commit to read the new account back.
  std::int64_t id = 0;
  Error err = db_.Transaction(
      [&](db::Tx& tx) -> Error {
        std::int64_t count = 0;
        Error e =
            tx.QueryRow("SELECT COUNT(*) FROM users", [&](const db::Row& r) { count = r.Int(0); });
        if (e.failed()) return Errorf("user: count users: %w", e);
        // Decided under the write lock: two first registrations at once
        // cannot both become sysop.
        int sl = level;
        bool validated = approval == Approval::kValidated;
        if (count == 0) {
          sl = SLSysop;
          validated = true;
        }
        auto ins = tx.Insert(
            "INSERT INTO users (username, password_hash, security_level, validated) VALUES (?, ?, "
            "?, ?)",
            username, *hash, sl, validated ? 1 : 0);
        if (!ins) {
          // Read at once on the same connection, because a later statement would overwrite the
          // code. The extended code separates a duplicate key from other constraint failures,
          // which are reported as plain insert errors.
          int code = sqlite3_extended_errcode(tx.raw());
          if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
            return Error(ErrUsernameTaken);
          }
          return Errorf("user: insert %s: %w", username, ins.error());
        }
        id = *ins;
        return {};
      },
      [](const Error& e) { return Errorf("user: begin transaction: %w", e); },
      [](const Error& e) { return Errorf("user: commit: %w", e); });
  if (err.failed()) return err;
  // Reads the row back so that columns filled by the database, such as created_at, are in the
  // result. The account is already committed, so an error from here does not mean that it was not
  // created.
  return ByID(id);
}

Result<bool> Store::Exists(const std::string& username) {
  Error err = db_.QueryRow(
      "SELECT 1 FROM users WHERE username = ?", [](const db::Row&) {}, username);
  // The row's content is ignored; having no row is the answer "no", not a failure.
  if (Is(err, db::ErrNoRows)) return false;
  if (err.failed()) return Errorf("user: exists %s: %w", username, err);
  return true;
}

Result<User> Store::Authenticate(const std::string& username, const std::string& password) {
  std::int64_t id = 0;
  std::string hash;
  Error err = db_.QueryRow(
      "SELECT id, username, password_hash, real_name, security_level, created_at, last_login_at, "
      "total_calls FROM users WHERE username = ?",
      [&](const db::Row& r) {
        id = r.Int(0);
        // Index 2 is password_hash in the SELECT above. It is copied out so that the check can run
        // after the query has ended.
        hash = r.Text(2);
      },
      username);
  if (Is(err, db::ErrNoRows)) return Error(ErrInvalidCredentials);
  if (err.failed()) return Errorf("user: lookup %s: %w", username, err);

  // The database is free again while bcrypt runs.
  if (!CheckPassword(password, hash)) return Error(ErrInvalidCredentials);

  // The count is raised inside the statement, not from a value read earlier, so two logins at once
  // are both counted. This runs only after the password matched, so failed attempts leave the row
  // alone.
  auto rec = db_.Run(
      "UPDATE users SET last_login_at = CURRENT_TIMESTAMP, total_calls = total_calls + 1 WHERE "
      "id = ?",
      id);
  if (!rec) return Errorf("user: record login for %s: %w", username, rec.error());
  return ByID(id);
}

Result<User> Store::ByID(std::int64_t id) {
  return db_.With([&](db::Tx& tx) { return LoadUser(tx, "WHERE id = ?", id); });
}

Result<User> Store::ByUsername(const std::string& username) {
  return db_.With([&](db::Tx& tx) { return LoadUser(tx, "WHERE username = ?", username, true); });
}

// One unreadable row fails the whole list; no partial list is returned.
Result<std::vector<User>> Store::ListAll() {
  std::vector<User> out;
  Error scan;
  Error err = db_.Query(std::string(kSelectUser) + " ORDER BY id", [&](const db::Row& r) -> Error {
    auto u = scanUser(r);
    if (!u) {
      scan = u.error();
      return u.error();
    }
    out.push_back(std::move(*u));
    return {};
  });
  // Tested before err so that an unreadable row is reported as a scan error with its cause, and
  // not as a failed query.
  if (scan.failed()) return Errorf("user: scan: %w", scan);
  if (err.failed()) return Errorf("user: list all: %w", err);
  return out;
}

namespace {

// Sets one column of one account by sql ("UPDATE users SET x = ? WHERE id = ?");
// what names the setting in the error.
template <class T>
Error SetAccountColumn(db::Database& db, std::string_view sql, std::int64_t id, const T& value,
                       std::string_view what) {
  // The value is bound first and the id second, so sql must name its placeholders in that order.
  // Only a failing statement is an error; the number of changed rows is not looked at.
  auto r = db.Run(sql, value, id);
  if (!r) return Errorf("user: set %s for id %d: %w", what, id, r.error());
  return {};
}

}  // namespace

Error Store::SetRealName(std::int64_t id, const std::string& name) {
  return SetAccountColumn(db_, "UPDATE users SET real_name = ? WHERE id = ?", id, name,
                          "real name");
}

Error Store::SetTimezone(std::int64_t id, const std::string& zone) {
  // Checked before the write, so a refused zone leaves the stored one in place. An empty zone
  // passes and clears the setting.
  TRY(ValidateTimezone(zone));
  return SetAccountColumn(db_, "UPDATE users SET timezone = ? WHERE id = ?", id, zone, "timezone");
}

Error Store::SetQWKRouting(std::int64_t id, bool on) {
  return SetAccountColumn(db_, "UPDATE users SET qwk_routing = ? WHERE id = ?", id, on ? 1 : 0,
                          "qwk routing");
}

Error Store::SetSingleKeyMenus(std::int64_t id, bool on) {
  return SetAccountColumn(db_, "UPDATE users SET single_key_menus = ? WHERE id = ?", id, on ? 1 : 0,
                          "menu keys");
}

Error Store::SetFullScreenEditor(std::int64_t id, bool on) {
  return SetAccountColumn(db_, "UPDATE users SET full_screen_editor = ? WHERE id = ?", id,
                          on ? 1 : 0, "editor");
}

Error Store::SetCharset(std::int64_t id, Charset charset) {
  // Stores the text that ParseCharset reads back; a new character set needs an entry in both
  // functions, or it would load as auto.
  return SetAccountColumn(db_, "UPDATE users SET charset = ? WHERE id = ?", id,
                          std::string(CharsetName(charset)), "charset");
}

std::string_view CharsetName(Charset c) {
  switch (c) {
    case Charset::kCP437:
      return "cp437";
    case Charset::kUTF8:
      return "utf8";
    case Charset::kAuto:
      break;
  }
  return "auto";
}

// The comparison is exact, so "UTF8" in capitals reads as auto.
Charset ParseCharset(std::string_view text) {
  if (text == "cp437") return Charset::kCP437;
  if (text == "utf8") return Charset::kUTF8;
  return Charset::kAuto;
}

Error Store::ChangePassword(std::int64_t id, const std::string& current, const std::string& next) {
  std::string hash;
  Error err = db_.QueryRow(
      "SELECT password_hash FROM users WHERE id = ?", [&](const db::Row& r) { hash = r.Text(0); },
      id);
  if (Is(err, db::ErrNoRows)) return Error(ErrNotFound);
  if (err.failed()) return Errorf("user: load password for id %d: %w", id, err);
  // The current password is checked before the new one's length, so a caller who gets it wrong
  // learns nothing else. Both bcrypt runs, this one and the hashing below, fall between the two
  // database steps.
  if (!CheckPassword(current, hash)) return Error(ErrInvalidCredentials);
  if (next.size() < static_cast<size_t>(MinPasswordLength)) return Error(ErrPasswordTooShort);
  auto fresh = HashPassword(next);
  if (!fresh) return Errorf("user: hash password: %w", fresh.error());
  return SetAccountColumn(db_, "UPDATE users SET password_hash = ? WHERE id = ?", id, *fresh,
                          "password");
}

Error Store::SetSecurityLevel(std::int64_t id, int level) {
  // Check and update in one write transaction, so two demotions at once (here
  // or in the web admin) cannot together remove the last sysop.
  auto wrap = [id](const Error& e) {
    return Errorf("user: set security level for id %d: %w", id, e);
  };
  return db_.Transaction(
      [&](db::Tx& tx) -> Error {
        // Only a level below 255 can reduce the number of sysops, so other changes skip the check.
        if (level < SLSysop) {
          auto current = LoadUser(tx, "WHERE id = ?", id);
          if (!current) return wrap(current.error());
          if (current->SecurityLevel >= SLSysop) {
            // With accounts 1 and 4 at 255, demoting 4 finds one other and goes ahead; demoting 1
            // after that finds none and is refused.
            std::int64_t others = 0;
            Error e = tx.QueryRow(
                "SELECT COUNT(1) FROM users WHERE security_level >= ? AND id != ?",
                [&](const db::Row& r) { others = r.Int(0); }, SLSysop, id);
            if (e.failed()) return Errorf("user: check remaining sysops: %w", e);
            if (others == 0) return Error(ErrLastSysop);
          }
        }
        auto r = tx.Run("UPDATE users SET security_level = ? WHERE id = ?", level, id);
        if (!r) return wrap(r.error());
        return {};
      },
      wrap, wrap);
}

// Takes the lowest id among the sysop-level accounts, and gives ErrNotFound when there is none.
Result<User> Store::FirstSysop() {
  return db_.With([&](db::Tx& tx) {
    return LoadUser(tx, "WHERE security_level >= ? ORDER BY id LIMIT 1", SLSysop);
  });
}

Error Store::SetPlace(std::int64_t id, const std::string& place) {
  auto r = db_.Run("UPDATE users SET location = ? WHERE id = ?", place, id);
  if (!r) return Errorf("user: set place: %w", r.error());
  return {};
}

}  // namespace quorvalis::user
