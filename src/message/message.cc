#include "message/message.h"

#include <openssl/evp.h>

#include <functional>

#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/sanitize.h"
#include "mail/seen_by.h"

namespace quorvalis::message {

namespace {

// Internal marker for an insert refused by a uniqueness rule.
inline constexpr ErrorKind kErrUnique{"unique constraint failed"};

// What a local author wrote is cleaned on the way in: it is shown to other
// callers and sent on in packets (ansi::CleanStoredText).
using ansi::CleanBody;
using ansi::CleanLine;

constexpr std::string_view kAreaColumns =
    "id, tag, name, description, network, min_sl_read, min_sl_write, sort_order, created_at, "
    "pending, hidden, keep_days, keep_max";
constexpr std::string_view kAreaColumnsOfA =
    "a.id, a.tag, a.name, a.description, a.network, a.min_sl_read, a.min_sl_write, a.sort_order, "
    "a.created_at, a.pending, a.hidden, a.keep_days, a.keep_max";
constexpr int kAreaColumnCount = 13;

// The author-name rule: a stored from_name wins, else the account's current name.
constexpr std::string_view kMessageFrom =
    "SELECT m.id, m.area_id, m.from_user_id, "
    "CASE WHEN m.from_name != '' THEN m.from_name ELSE COALESCE(u.username, '') END, "
    "m.to_name, m.subject, m.body, m.posted_at, m.msgid, m.kludges "
    "FROM messages m ";
constexpr std::string_view kMessageAuthor = "LEFT JOIN users u ON u.id = m.from_user_id ";
// The start of a message query up to its WHERE; index is empty or an INDEXED BY clause.
std::string MessageSelect(std::string_view index = "") {
  std::string sql(kMessageFrom);
  if (!index.empty()) sql.append(index).append(" ");
  return sql.append(kMessageAuthor);
}
constexpr int kMessageColumnCount = 10;

constexpr std::string_view kNotReadBy =
    "NOT EXISTS (SELECT 1 FROM message_reads r WHERE r.user_id = ? AND r.message_id = m.id)";

Result<Area> ScanArea(const db::Row& r, int first = 0) {
  Area a;
  TRY(r.ScanFrom(first, a.ID, a.Tag, a.Name, a.Description, a.Network, a.MinSLRead, a.MinSLWrite,
                 a.SortOrder, a.CreatedAt, a.Pending, a.Hidden, a.KeepDays, a.KeepMax));
  return a;
}

Error ScanMessageInto(const db::Row& r, Message& m) {
  return r.Scan(m.ID, m.AreaID, m.FromUserID, m.FromName, m.ToName, m.Subject, m.Body, m.PostedAt,
                m.MsgID, m.Kludges);
}

Result<Message> ScanMessage(const db::Row& r) {
  Message m;
  TRY(ScanMessageInto(r, m));
  return m;
}

// Runs a query with a list of bound values, calling scan for every row. A
// failure of scan is reported apart from a failure of the query itself, so
// that each gets its own wrapping.
struct QueryErrors {
  Error query;
  Error scan;
};

QueryErrors Collect(db::Database& db, std::string_view sql, const std::vector<Arg>& args,
                    const std::function<Error(const db::Row&)>& scan) {
  QueryErrors out;
  out.query = db.With([&](db::Tx& tx) -> Error {
    db::Stmt st = TRY(tx.Prepare(sql));
    st.BindValues(args);
    while (TRY(st.Step())) {
      out.scan = scan(st.row());
      if (out.scan.failed()) return {};
    }
    return {};
  });
  return out;
}

// An insert whose uniqueness failure is told apart by SQLite's extended
// result code rather than by the error's text.
template <class... A>
Result<std::int64_t> InsertUnique(db::Database& db, std::string_view sql, const A&... args) {
  return db.With([&](db::Tx& tx) -> Result<std::int64_t> {
    auto id = tx.Insert(sql, args...);
    if (!id && sqlite3_extended_errcode(tx.raw()) == SQLITE_CONSTRAINT_UNIQUE) {
      return Error(kErrUnique);
    }
    return id;
  });
}

}  // namespace

// ---------------------------------------------------------------- areas

Result<Area> Store::CreateArea(const std::string& tag, const std::string& name,
                               const std::string& description, const std::string& network,
                               int min_sl_read, int min_sl_write) {
  auto id = InsertUnique(db_,
                         "INSERT INTO message_areas (tag, name, description, network, "
                         "min_sl_read, min_sl_write) VALUES (?, ?, ?, ?, ?, ?)",
                         tag, name, description, network, min_sl_read, min_sl_write);
  if (!id) {
    if (Is(id.error(), kErrUnique)) return Error(ErrTagTaken);
    return Errorf("message: create area %s: %w", tag, id.error());
  }
  return AreaByID(*id);
}

namespace {
Result<Area> LoadArea(db::Database& db, std::string_view where, const Arg& key) {
  std::string sql = Sprintf("SELECT %s FROM message_areas WHERE %s", kAreaColumns, where);
  std::optional<Area> found;
  QueryErrors errs = Collect(db, sql, {key}, [&](const db::Row& r) -> Error {
    found = TRY(ScanArea(r));
    return {};
  });
  Error err = errs.scan.failed() ? errs.scan : errs.query;
  if (err.failed()) return Errorf("message: load area: %w", err);
  if (!found) return ErrAreaNotFound;
  return *found;
}
}  // namespace

Result<Area> Store::AreaByID(std::int64_t id) { return LoadArea(db_, "id = ?", id); }

Result<Area> Store::AreaByTag(const std::string& tag) { return LoadArea(db_, "tag = ?", tag); }

Result<std::vector<AreaWithStats>> Store::ListAreaStats(int security_level, std::int64_t user_id) {
  // Total and the caller's read marks come from the counts the database's
  // triggers keep (one row each per area); Yours walks only the caller's own
  // posts in the (area, author) index.
  std::string sql = Sprintf(
      "SELECT %s, COALESCE(t.total, 0), "
      "(SELECT COUNT(*) FROM messages m WHERE m.area_id = a.id AND m.from_user_id = ?), "
      "COALESCE(t.total, 0) - COALESCE((SELECT c.read_count FROM message_read_counts c "
      "WHERE c.user_id = ? AND c.area_id = a.id), 0) "
      "FROM message_areas a LEFT JOIN message_area_totals t ON t.area_id = a.id "
      "WHERE a.min_sl_read <= ? AND a.pending = 0 AND a.hidden = 0 "
      "ORDER BY a.network, a.sort_order, a.name",
      kAreaColumnsOfA);
  std::vector<AreaWithStats> out;
  QueryErrors errs = Collect(db_, sql, {user_id, user_id, std::int64_t{security_level}},
                             [&](const db::Row& r) -> Error {
                               AreaWithStats s;
                               static_cast<Area&>(s) = TRY(ScanArea(r));
                               s.Total = r.Int(kAreaColumnCount);
                               s.Yours = r.Int(kAreaColumnCount + 1);
                               s.New = r.Int(kAreaColumnCount + 2);
                               out.push_back(std::move(s));
                               return {};
                             });
  if (errs.scan.failed()) return Errorf("message: scan area stats: %w", errs.scan);
  if (errs.query.failed()) return Errorf("message: list area stats: %w", errs.query);
  return out;
}

Result<std::vector<Area>> Store::QueryAreas(std::string_view query, const std::vector<Arg>& args) {
  std::vector<Area> out;
  QueryErrors errs = Collect(db_, query, args, [&](const db::Row& r) -> Error {
    out.push_back(TRY(ScanArea(r)));
    return {};
  });
  if (errs.scan.failed()) return Errorf("message: scan area: %w", errs.scan);
  if (errs.query.failed()) return Errorf("message: list areas: %w", errs.query);
  return out;
}

Result<std::vector<Area>> Store::AllAreas() {
  return QueryAreas(
      Sprintf("SELECT %s FROM message_areas WHERE pending = 0 "
              "ORDER BY network, sort_order, name",
              kAreaColumns));
}

Result<std::int64_t> Store::RenameNetwork(const std::string& old_name,
                                          const std::string& new_name) {
  // Local areas have no network; "renaming" the empty name would move every
  // local area into a network.
  if (old_name.empty()) return std::int64_t{0};
  auto n = db_.Run(
      "UPDATE message_areas SET network = ? WHERE network = ? COLLATE NOCASE AND network != ?",
      new_name, old_name, new_name);
  if (!n) return Errorf("message: renaming network %q to %q: %w", old_name, new_name, n.error());
  return *n;
}

// ---------------------------------------------------------------- read state

Result<std::unordered_set<std::int64_t>> Store::ReadMessageIDs(std::int64_t user_id,
                                                               std::int64_t area_id) {
  std::unordered_set<std::int64_t> ids;
  Error err = db_.QueryInts(
      "SELECT r.message_id FROM message_reads r JOIN messages m ON m.id = r.message_id "
      "WHERE r.user_id = ? AND m.area_id = ?",
      ids, user_id, area_id);
  if (err.failed()) {
    return Errorf("message: read message ids for area %d, user %d: %w", area_id, user_id, err);
  }
  return ids;
}

Error Store::MarkMessageRead(std::int64_t user_id, std::int64_t message_id) {
  auto n = db_.Run("INSERT OR IGNORE INTO message_reads (user_id, message_id) VALUES (?, ?)",
                   user_id, message_id);
  if (!n) {
    return Errorf("message: mark message %d read for user %d: %w", message_id, user_id, n.error());
  }
  return {};
}

Result<std::int64_t> Store::MarkAreaRead(std::int64_t user_id, std::int64_t area_id) {
  // All marks in one statement. The batch row, present only inside this
  // transaction, tells the read-mark trigger to leave the caller's count
  // alone; it is raised here once by the number of marks actually added.
  //
  // Foreign keys are off for the transaction: every message id comes from
  // the messages table inside the same write transaction and the account is
  // checked once below, so the per-mark check of both parents (a read of
  // each message's own page, most of the cost on a big area) proves nothing
  // more. They can only be switched outside a transaction. Triggers are off
  // too, sparing the count trigger's call per mark (which the batch row would
  // only turn away); the batch row still guards the count should they stay on.
  std::int64_t added = 0;
  auto body = [&](db::Tx& tx) -> Error {
    bool user_exists = false;
    TRY(tx.Query(
        "SELECT 1 FROM users WHERE id = ?", [&](const db::Row&) { user_exists = true; }, user_id));
    if (!user_exists) {
      // What the foreign key would have said, for an area with messages.
      bool any = false;
      TRY(tx.Query(
          "SELECT 1 FROM messages WHERE area_id = ? LIMIT 1", [&](const db::Row&) { any = true; },
          area_id));
      if (any) return Error::New("FOREIGN KEY constraint failed", db::ErrConstraint);
    }
    TRY(tx.Run("INSERT INTO message_read_count_batch (user_id, area_id) VALUES (?, ?)", user_id,
               area_id));
    added =
        TRY(tx.Run("INSERT OR IGNORE INTO message_reads (user_id, message_id) "
                   "SELECT ?, id FROM messages WHERE area_id = ?",
                   user_id, area_id));
    if (added > 0) {
      TRY(
          tx.Run("INSERT INTO message_read_counts (user_id, area_id, read_count) VALUES (?, ?, ?) "
                 "ON CONFLICT (user_id, area_id) DO UPDATE "
                 "SET read_count = read_count + excluded.read_count",
                 user_id, area_id, added));
    }
    TRY(tx.Run("DELETE FROM message_read_count_batch"));
    return {};
  };
  Error err = db_.With([&](db::Tx& tx) -> Error {
    // Inside someone else's transaction the switch would do nothing: BEGIN
    // fails as it always did, and that transaction is left alone.
    if (!sqlite3_get_autocommit(tx.raw())) return tx.Exec("BEGIN IMMEDIATE");
    TRY(tx.Exec("PRAGMA foreign_keys = OFF"));
    sqlite3_db_config(tx.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    Error e = tx.Exec("BEGIN IMMEDIATE");
    if (e.ok()) {
      e = body(tx);
      if (e.ok()) e = tx.Exec("COMMIT");
      if (!sqlite3_get_autocommit(tx.raw())) (void)tx.Exec("ROLLBACK");
    }
    // Never leave the shared connection without them (the switch is ignored
    // while a transaction is open).
    sqlite3_db_config(tx.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
    Error on = tx.Exec("PRAGMA foreign_keys = ON");
    if (on.ok() && !sqlite3_get_autocommit(tx.raw())) {
      on = Error::New("foreign keys could not be switched back on inside a transaction");
    }
    return e.failed() ? e : on;
  });
  if (err.failed()) {
    return Errorf("message: mark area %d read for user %d: %w", area_id, user_id, err);
  }
  return added;
}

// ---------------------------------------------------------------- QWK selection

Result<std::set<std::int64_t>> Store::QWKSelectedAreaIDs(std::int64_t user_id) {
  std::set<std::int64_t> ids;
  Error err =
      db_.QueryInts("SELECT area_id FROM qwk_area_selections WHERE user_id = ?", ids, user_id);
  if (err.failed()) return Errorf("message: qwk selected areas for user %d: %w", user_id, err);
  return ids;
}

Error Store::SetQWKSelectedAreas(std::int64_t user_id, const std::vector<std::int64_t>& area_ids) {
  // Errors of the single statements carry their own text; BEGIN and COMMIT
  // failures get the general one.
  Error inner;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    auto cleared = tx.Run("DELETE FROM qwk_area_selections WHERE user_id = ?", user_id);
    if (!cleared) {
      inner = Errorf("message: clear qwk selected areas for user %d: %w", user_id, cleared.error());
      return inner;
    }
    for (std::int64_t id : area_ids) {
      auto added =
          tx.Run("INSERT OR IGNORE INTO qwk_area_selections (user_id, area_id) VALUES (?, ?)",
                 user_id, id);
      if (!added) {
        inner =
            Errorf("message: set qwk selected area %d for user %d: %w", id, user_id, added.error());
        return inner;
      }
    }
    return {};
  });
  if (inner.failed()) return inner;
  if (err.failed()) return Errorf("message: set qwk selected areas for user %d: %w", user_id, err);
  return {};
}

// ---------------------------------------------------------------- messages

Result<Message> Store::Post(std::int64_t area_id, std::int64_t from_user_id,
                            const std::string& from_name, const std::string& to_name,
                            const std::string& subject, const std::string& body) {
  // The post and its author's read mark commit together (the author has read
  // their own post, so it never counts as new for them, not even briefly),
  // and one commit is cheaper than two.
  std::int64_t id = 0;
  Error mark_err;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    id = TRY(
        tx.Insert("INSERT INTO messages (area_id, from_user_id, from_name, to_name, subject, body) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  area_id, from_user_id, from_name, to_name, subject, body));
    auto marked = tx.Run("INSERT OR IGNORE INTO message_reads (user_id, message_id) VALUES (?, ?)",
                         from_user_id, id);
    if (!marked) mark_err = marked.error();
    return mark_err;
  });
  if (mark_err.failed()) {
    return Errorf("message: mark message %d read for user %d: %w", id, from_user_id, mark_err);
  }
  if (err.failed()) return Errorf("message: post to area %d: %w", area_id, err);
  return MessageByID(id);
}

Result<Message> Store::PostMessage(std::int64_t area_id, std::int64_t from_user_id,
                                   const std::string& to_name, const std::string& subject,
                                   const std::string& body) {
  return Post(area_id, from_user_id, "", CleanLine(to_name), CleanLine(subject), CleanBody(body));
}

Result<Message> Store::PostMessageAs(std::int64_t area_id, std::int64_t from_user_id,
                                     const std::string& from_name, const std::string& to_name,
                                     const std::string& subject, const std::string& body) {
  return Post(area_id, from_user_id, CleanLine(from_name), CleanLine(to_name), CleanLine(subject), CleanBody(body));
}

Result<Message> Store::MessageByID(std::int64_t id) {
  std::string sql = MessageSelect() + "WHERE m.id = ?";
  Message m;
  Error scan;
  Error err = db_.QueryRow(
      sql, [&](const db::Row& r) { scan = ScanMessageInto(r, m); }, id);
  if (err.ok()) err = scan;
  if (err.failed()) return Errorf("message: load %d: %w", id, err);
  return m;
}

Result<std::vector<Message>> Store::ListMessages(std::int64_t area_id) {
  std::string sql = MessageSelect() + "WHERE m.area_id = ? ORDER BY m.posted_at, m.id";
  std::vector<Message> out;
  QueryErrors errs = Collect(db_, sql, {area_id}, [&](const db::Row& r) -> Error {
    out.push_back(TRY(ScanMessage(r)));
    return {};
  });
  if (errs.scan.failed()) return Errorf("message: scan message: %w", errs.scan);
  if (errs.query.failed()) {
    return Errorf("message: list messages for area %d: %w", area_id, errs.query);
  }
  return out;
}

Error Store::ForEachMessage(std::string_view index, std::string_view rest,
                            const std::vector<Arg>& args,
                            const std::function<bool(Message&&)>& keep) {
  std::string sql = MessageSelect(index) + std::string(rest);
  return db_.With([&](db::Tx& tx) -> Error {
    db::Stmt st = TRY(tx.Prepare(sql));
    st.BindValues(args);
    while (TRY(st.Step())) {
      if (!keep(TRY(ScanMessage(st.row())))) break;
    }
    return {};
  });
}

Result<std::vector<Message>> Store::QueryMessages(std::string_view rest,
                                                  const std::vector<Arg>& args) {
  std::string sql = MessageSelect() + std::string(rest);
  std::vector<Message> out;
  bool started = false;
  QueryErrors errs = Collect(db_, sql, args, [&](const db::Row& r) -> Error {
    started = true;
    out.push_back(TRY(ScanMessage(r)));
    return {};
  });
  if (errs.scan.failed()) return Errorf("message: scan message: %w", errs.scan);
  if (errs.query.failed()) {
    // Once rows were read the failure came from iterating; it goes back as it is.
    if (started) return errs.query;
    return Errorf("message: query messages: %w", errs.query);
  }
  return out;
}

Result<std::vector<Message>> Store::UnreadMessages(std::int64_t area_id, std::int64_t user_id) {
  return QueryMessages(Sprintf("WHERE m.area_id = ? AND %s ORDER BY m.posted_at, m.id", kNotReadBy),
                       {area_id, user_id});
}

Result<std::vector<Message>> Store::UnreadToUser(std::int64_t user_id, int security_level,
                                                 const std::vector<std::string>& names) {
  std::vector<Arg> args;
  std::vector<std::string> conditions;
  for (const auto& name : names) {
    std::string trimmed = TrimSpace(name);
    if (trimmed.empty()) continue;
    conditions.push_back("m.to_name = ? COLLATE NOCASE");
    args.emplace_back(std::move(trimmed));
  }
  if (conditions.empty()) return std::vector<Message>{};
  args.emplace_back(user_id);
  args.emplace_back(std::int64_t{security_level});
  args.emplace_back(user_id);
  return QueryMessages(Sprintf("JOIN message_areas a ON a.id = m.area_id "
                               "WHERE (%s) AND (m.from_user_id IS NULL OR m.from_user_id != ?) "
                               "AND a.min_sl_read <= ? AND a.pending = 0 AND a.hidden = 0 AND %s "
                               "ORDER BY m.posted_at, m.id",
                               Join(conditions, " OR "), kNotReadBy),
                       args);
}

Result<std::vector<Message>> Store::SubjectBodies(std::int64_t area_id,
                                                  const std::vector<std::string>& subjects,
                                                  std::int64_t limit) {
  std::vector<Message> out;
  if (subjects.empty()) return out;
  std::vector<Arg> args{area_id};
  std::vector<std::string> marks;
  for (const auto& s : subjects) {
    marks.emplace_back("lower(?)");
    args.emplace_back(s);
  }
  args.emplace_back(limit);
  std::string sql = Sprintf(
      "SELECT id, subject, body, posted_at FROM messages "
      "WHERE area_id = ? AND lower(subject) IN (%s) ORDER BY id DESC LIMIT ?",
      Join(marks, ", "));
  QueryErrors errs = Collect(db_, sql, args, [&](const db::Row& r) -> Error {
    Message m;
    m.AreaID = area_id;
    TRY(r.Scan(m.ID, m.Subject, m.Body, m.PostedAt));
    out.push_back(std::move(m));
    return {};
  });
  Error err = errs.scan.failed() ? errs.scan : errs.query;
  if (err.failed()) return Errorf("message: messages by subject in area %d: %w", area_id, err);
  return out;
}

// ---------------------------------------------------------------- mail exchange

Result<Store::EnsuredArea> Store::EnsureArea(const std::string& tag, const std::string& name,
                                             const std::string& network) {
  auto existing = AreaByTag(tag);
  if (existing) return EnsuredArea{std::move(*existing), false};
  if (!Is(existing.error(), ErrAreaNotFound)) return existing.error();
  auto id = InsertUnique(db_,
                         "INSERT INTO message_areas (tag, name, description, network, "
                         "min_sl_read, min_sl_write, pending) VALUES (?, ?, '', ?, 0, 0, 1)",
                         tag, name, network);
  if (!id) {
    if (Is(id.error(), kErrUnique)) {
      // Another writer created it since the lookup.
      Area area = TRY(AreaByTag(tag));
      return EnsuredArea{std::move(area), false};
    }
    return Errorf("message: ensure area %s: %w", tag, id.error());
  }
  Area area = TRY(AreaByID(*id));
  return EnsuredArea{std::move(area), true};
}

Result<Store::Stored> Store::StoreEcho(std::int64_t area_id, std::optional<std::int64_t> author_id,
                                       const std::string& from_name, const std::string& to_name,
                                       const std::string& subject, const std::string& body,
                                       const std::string& msgid, TimePoint posted_at,
                                       const std::string& kludges, const char* what) {
  // Only uniqueness conflicts are skipped: the (area, MSGID) index makes a
  // second copy of the same message a no-op, while every other failure
  // (a missing area, say) still surfaces.
  std::int64_t changed = 0, id = 0;
  // Without MSGID, the (area, hash) index does the same for what it says.
  const std::string hash =
      msgid.empty() ? EchoDupeHash(from_name, to_name, subject, posted_at, body) : "";
  Error err = db_.With([&](db::Tx& tx) -> Error {
    changed = TRY(tx.Run(
        "INSERT INTO messages (area_id, from_user_id, from_name, to_name, subject, body, msgid, "
        "posted_at, dupe_hash, kludges) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        area_id, author_id, from_name, to_name, subject, body, msgid, FormatTimestamp(posted_at),
        hash, kludges));
    if (changed > 0) id = sqlite3_last_insert_rowid(tx.raw());
    return {};
  });
  if (err.failed()) return Errorf("message: %s to area %d: %w", what, area_id, err);
  if (changed > 0) {
    if (author_id) {
      TRY(MarkMessageRead(*author_id, id));
      // A local author's name comes from the account: read the row back.
      Message m = TRY(MessageByID(id));
      return Stored{std::move(m), true};
    }
    // Received mail: the row holds exactly what was written, so the tosser's
    // hot path is spared reading it back (the time as stored, to the second).
    Message m;
    m.ID = id;
    m.AreaID = area_id;
    m.FromName = from_name;
    m.ToName = to_name;
    m.Subject = subject;
    m.Body = body;
    m.MsgID = msgid;
    m.Kludges = kludges;
    m.PostedAt = ParseTimestamp(FormatTimestamp(posted_at)).value_or(posted_at);
    return Stored{std::move(m), true};
  }
  // "msgid != ''" lets SQLite use the partial (area, MSGID) index; without it
  // the lookup walks every message of the area. The same for the hash.
  auto dup = msgid.empty() ? QueryMessages(
                                 "WHERE m.area_id = ? AND m.dupe_hash = ? AND m.dupe_hash != ''",
                                 {area_id, hash})
                           : QueryMessages("WHERE m.area_id = ? AND m.msgid = ? AND m.msgid != ''",
                                           {area_id, msgid});
  if (dup && dup->empty()) dup = Error(db::ErrNoRows);
  if (!dup) {
    return Errorf("message: locating duplicate msgid %q in area %d: %w", msgid, area_id,
                  dup.error());
  }
  return Stored{std::move(dup->front()), false};
}

Result<Store::Stored> Store::ReceiveEcho(std::int64_t area_id, const std::string& from_name,
                                         const std::string& subject, const std::string& body,
                                         const std::string& msgid, TimePoint posted_at,
                                         const std::string& kludges) {
  return StoreEcho(area_id, std::nullopt, from_name, "All", subject, body, msgid, posted_at,
                   kludges, "receive echo");
}

Result<Store::Stored> Store::PostEcho(std::int64_t area_id, std::int64_t author_id,
                                      const std::string& to_name, const std::string& subject,
                                      const std::string& body, const std::string& msgid,
                                      TimePoint posted_at) {
  return StoreEcho(area_id, author_id, "", to_name.empty() ? "All" : CleanLine(to_name), CleanLine(subject),
                   CleanBody(body), CleanLine(msgid), posted_at, "", "post echo");
}

Result<std::vector<PendingEcho>> Store::PendingOutboundEcho(const std::string& network) {
  std::vector<PendingEcho> out;
  if (network.empty()) return out;
  std::string sql =
      "SELECT m.id, m.area_id, m.from_user_id, "
      "CASE WHEN m.from_name != '' THEN m.from_name ELSE COALESCE(u.username, '') END, "
      "m.to_name, m.subject, m.body, m.posted_at, m.msgid, m.kludges, a.tag "
      "FROM messages m JOIN message_areas a ON a.id = m.area_id "
      "LEFT JOIN users u ON u.id = m.from_user_id "
      "WHERE m.from_user_id IS NOT NULL AND m.sent_at IS NULL "
      "AND a.network != '' AND a.network = ? COLLATE NOCASE "
      "ORDER BY m.posted_at, m.id";
  QueryErrors errs = Collect(db_, sql, {network}, [&](const db::Row& r) -> Error {
    PendingEcho p;
    TRY(ScanMessageInto(r, p));
    p.AreaTag = r.Text(kMessageColumnCount);
    out.push_back(std::move(p));
    return {};
  });
  if (errs.scan.failed()) return Errorf("message: scan pending outbound echo row: %w", errs.scan);
  if (errs.query.failed()) {
    return Errorf("message: pending outbound echo for network %q: %w", network, errs.query);
  }
  return out;
}

Error Store::MarkSent(std::int64_t message_id) {
  auto n =
      db_.Run("UPDATE messages SET sent_at = CURRENT_TIMESTAMP WHERE id = ? AND sent_at IS NULL",
              message_id);
  if (!n) return Errorf("message: mark %d sent: %w", message_id, n.error());
  return {};
}

Result<std::unordered_set<std::int64_t>> Store::DeliveredToPoint(const std::string& host) {
  std::unordered_set<std::int64_t> ids;
  Error err = db_.QueryInts("SELECT message_id FROM echo_point_deliveries WHERE uplink_host = ?",
                            ids, host);
  if (err.failed()) return Errorf("message: point deliveries for %s: %w", host, err);
  return ids;
}

Error Store::MarkDeliveredToPoint(std::int64_t message_id, const std::string& host) {
  auto n =
      db_.Run("INSERT OR IGNORE INTO echo_point_deliveries (message_id, uplink_host) VALUES (?, ?)",
              message_id, host);
  if (!n) return Errorf("message: mark %d delivered to %s: %w", message_id, host, n.error());
  return {};
}

Error Store::MarkSeenBy(std::int64_t message_id, const std::string& net_node) {
  // Read and write in one immediate transaction: two forwarders marking the
  // same message at once (threads or processes) must both end up in the body.
  Error load_err, write_err;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    std::string body;
    load_err = tx.QueryRow(
        "SELECT body FROM messages WHERE id = ?", [&](const db::Row& r) { body = r.Text(0); },
        message_id);
    if (load_err.failed()) return load_err;
    std::string updated = AddSeenByLine(body, {net_node});
    if (updated == body) return {};
    auto n = tx.Run("UPDATE messages SET body = ? WHERE id = ?", updated, message_id);
    if (!n) write_err = n.error();
    return write_err;
  });
  if (load_err.failed()) {
    return Errorf("message: mark %d seen-by %s: loading body: %w", message_id, net_node, load_err);
  }
  if (err.failed()) return Errorf("message: mark %d seen-by %s: %w", message_id, net_node, err);
  return {};
}

Error Store::MarkSeenBy(const std::vector<std::int64_t>& message_ids,
                        const std::string& net_node) {
  if (message_ids.empty()) return {};
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    for (std::int64_t id : message_ids) {
      std::string body;
      Error load = tx.QueryRow(
          "SELECT body FROM messages WHERE id = ?", [&](const db::Row& r) { body = r.Text(0); },
          id);
      if (Is(load, db::ErrNoRows)) continue;
      TRY(load);
      std::string updated = AddSeenByLine(body, {net_node});
      if (updated != body) TRY(tx.Run("UPDATE messages SET body = ? WHERE id = ?", updated, id));
    }
    return {};
  });
  if (err.failed()) {
    return Errorf("message: mark %d message(s) seen-by %s: %w", message_ids.size(), net_node, err);
  }
  return {};
}

Error Store::MarkDeliveredToPoint(const std::vector<std::int64_t>& message_ids,
                                  const std::string& host) {
  if (message_ids.empty()) return {};
  // A message deleted meanwhile has no row to deliver.
  auto n = db_.Run(
      "INSERT OR IGNORE INTO echo_point_deliveries (message_id, uplink_host) "
      "SELECT id, ? FROM messages WHERE id IN (SELECT value FROM json_each(?))",
      host, db::JsonIds(message_ids));
  if (!n) {
    return Errorf("message: mark %d message(s) delivered to %s: %w", message_ids.size(), host,
                  n.error());
  }
  return {};
}

Result<std::int64_t> Store::DeleteMessages(const std::vector<std::int64_t>& ids) {
  std::int64_t deleted = 0;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    deleted = 0;
    for (std::int64_t id : ids) {
      // Read marks and point deliveries go with the row (ON DELETE CASCADE).
      deleted += TRY(tx.Run("DELETE FROM messages WHERE id = ?", id));
    }
    return {};
  });
  if (err.failed()) return Errorf("message: delete %d message(s): %w", ids.size(), err);
  return deleted;
}

}  // namespace quorvalis::message
