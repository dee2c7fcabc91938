// What the sysop does to accounts from outside a caller's visit: approval,
// password resets and deletion.
#include "base/format.h"
#include "user/user.h"

namespace quorvalis::user {

Error Store::Approve(std::int64_t id, int level) {
  // One statement: a second approval racing this one finds nothing pending.
  auto changed =
      db_.Run("UPDATE users SET validated = 1, security_level = ? WHERE id = ? AND validated = 0",
              level, id);
  if (!changed) return Errorf("user: approve id %d: %w", id, changed.error());
  if (*changed > 0) return {};
  auto exists = ByID(id);
  if (!exists) return exists.error();
  return Error(ErrNotPending);
}

Error Store::ResetPassword(std::int64_t id, const std::string& password) {
  if (password.size() < static_cast<size_t>(MinPasswordLength)) return Error(ErrPasswordTooShort);
  // bcrypt first: the database is never held while it runs.
  auto hash = HashPassword(password);
  if (!hash) return Errorf("user: hash password: %w", hash.error());
  auto changed = db_.Run("UPDATE users SET password_hash = ? WHERE id = ?", *hash, id);
  if (!changed) return Errorf("user: set password for id %d: %w", id, changed.error());
  if (*changed == 0) return Error(ErrNotFound);
  return {};
}

Error Store::Delete(std::int64_t id) {
  return db_.Transaction([&](db::Tx& tx) -> Error {
    std::string name;
    int level = 0;
    Error err = tx.QueryRow(
        "SELECT username, security_level FROM users WHERE id = ?",
        [&](const db::Row& r) {
          name = r.Text(0);
          level = static_cast<int>(r.Int(1));
        },
        id);
    if (Is(err, db::ErrNoRows)) return Error(ErrNotFound);
    if (err.failed()) return Errorf("user: load: %w", err);
    if (level >= SLSysop) {
      std::int64_t others = 0;
      err = tx.QueryRow(
          "SELECT COUNT(1) FROM users WHERE security_level >= ? AND id != ?",
          [&](const db::Row& r) { others = r.Int(0); }, SLSysop, id);
      if (err.failed()) return Errorf("user: check remaining sysops: %w", err);
      if (others == 0) return Error(ErrLastSysopDelete);
    }
    // The mailer finds unsent posts by their author; without one they would
    // silently never leave.
    std::int64_t unsent = 0;
    err = tx.QueryRow(
        "SELECT COUNT(*) FROM messages m JOIN message_areas a ON a.id = m.area_id "
        "WHERE m.from_user_id = ? AND m.sent_at IS NULL AND a.network != ''",
        [&](const db::Row& r) { unsent = r.Int(0); }, id);
    if (err.failed()) return Errorf("user: count unsent echomail: %w", err);
    if (unsent > 0) return Error(ErrUnsentEchomail);

    // Keep what the account wrote, under the name it had.
    auto kept = tx.Run(
        "UPDATE messages SET from_name = CASE WHEN from_name = '' THEN ? ELSE from_name END, "
        "from_user_id = NULL WHERE from_user_id = ?",
        name, id);
    if (!kept) return Errorf("user: keep posts of %s: %w", name, kept.error());
    kept = tx.Run(
        "UPDATE netmail_messages SET from_name = CASE WHEN from_name = '' THEN ? ELSE from_name "
        "END, from_user_id = NULL WHERE from_user_id = ?",
        name, id);
    if (!kept) return Errorf("user: keep netmail of %s: %w", name, kept.error());
    kept = tx.Run("UPDATE files SET uploaded_by_name = ?, uploaded_by = NULL WHERE uploaded_by = ?",
                  name, id);
    if (!kept) return Errorf("user: keep uploads of %s: %w", name, kept.error());
    auto gone = tx.Run("DELETE FROM users WHERE id = ?", id);
    if (!gone) return Errorf("user: delete %s: %w", name, gone.error());
    return {};
  });
}

}  // namespace quorvalis::user
