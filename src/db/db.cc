#include "db/db.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::db {

Error LastError(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  if (primary == SQLITE_CONSTRAINT) return Error::New(text, ErrConstraint);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::New(text, ErrBusy);
  return Error::New(text);
}

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::chrono::system_clock::time_point> Row::Time(int col) const {
  std::string text = Text(col);
  auto t = ParseTimestamp(text);
  if (!t) return Errorf("invalid timestamp %q", text);
  return *t;
}

Result<std::optional<std::chrono::system_clock::time_point>> Row::OptTime(int col) const {
  if (IsNull(col)) return std::optional<std::chrono::system_clock::time_point>();
  return std::optional<std::chrono::system_clock::time_point>(TRY(Time(col)));
}

Error Row::ReadInto(int col, std::chrono::system_clock::time_point& v) const {
  v = TRY(Time(col));
  return {};
}

Error Row::ReadInto(int col, std::optional<std::chrono::system_clock::time_point>& v) const {
  v = TRY(OptTime(col));
  return {};
}

Error Row::ReadInto(int col, LenientTime v) const {
  v.out = ParseTimestamp(Text(col)).value_or(std::chrono::system_clock::time_point());
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return LastError(db_, rc);
}

Result<Stmt> Tx::Prepare(std::string_view sql) {
  CachedStmt* slot = nullptr;
  // Texts built at run time could grow the cache without end: past this many,
  // new texts are prepared for one use only.
  constexpr size_t kMaxCached = 512;
  if (cache_ && (cache_->size() < kMaxCached || cache_->count(std::string(sql)))) {
    slot = &(*cache_)[std::string(sql)];
    if (slot->in_use) {
      slot = nullptr;  // nested use of the same text: a private copy
    } else if (slot->stmt) {
      slot->in_use = true;
      return Stmt(db_, slot->stmt, slot);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(db_, rc);
    if (stmt) sqlite3_finalize(stmt);
    return err;
  }
  if (slot) {
    slot->stmt = stmt;
    slot->in_use = true;
    return Stmt(db_, stmt, slot);
  }
  return Stmt(db_, stmt);
}

Error Tx::Exec(std::string_view script) {
  std::string text(script);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = LastError(db_, rc);
    if (msg) {
      int primary = rc & 0xff;
      if (primary == SQLITE_CONSTRAINT) {
        err = Error::New(msg, ErrConstraint);
      } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        err = Error::New(msg, ErrBusy);
      } else {
        err = Error::New(msg);
      }
      sqlite3_free(msg);
    }
    return err;
  }
  return {};
}

Database::~Database() { Close(); }

void Database::Close() {
  std::lock_guard lock(mu_);
  for (auto& [sql, slot] : cache_) {
    if (slot.stmt) sqlite3_finalize(slot.stmt);
  }
  cache_.clear();
  if (conn_) {
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
  }
}

Error Database::Transaction(const std::function<Error(Tx&)>& fn, const WrapError& begin_failed,
                            const WrapError& commit_failed) {
  std::lock_guard lock(mu_);
  Tx tx(conn_, &cache_);
  // IMMEDIATE takes the write lock up front, so the busy wait applies instead
  // of a read transaction failing at once when it later tries to write.
  Error begin = tx.Exec("BEGIN IMMEDIATE");
  if (begin.failed()) return begin_failed ? begin_failed(begin) : begin;
  Error err = fn(tx);
  if (err.failed()) {
    (void)tx.Exec("ROLLBACK");
    return err;
  }
  Error commit = tx.Exec("COMMIT");
  if (commit.failed()) {
    (void)tx.Exec("ROLLBACK");
    return commit_failed ? commit_failed(commit) : commit;
  }
  return {};
}

namespace {

struct ColumnInfo {
  std::string name;
  bool not_null = false;
};

Result<std::vector<ColumnInfo>> TableInfo(Tx& tx, const std::string& table) {
  std::vector<ColumnInfo> cols;
  // The table name comes from this file only, never from outside input.
  TRY(tx.Query(Sprintf("PRAGMA table_info(%s)", table), [&](const Row& r) {
    cols.push_back({r.Text(1), r.Int(3) != 0});
  }));
  return cols;
}

Error EnsureColumn(Tx& tx, const std::string& table, const std::string& column,
                   const std::string& definition) {
  auto cols = TableInfo(tx, table);
  if (!cols) return Errorf("db: inspect %s: %w", table, cols.error());
  for (const auto& c : *cols) {
    if (c.name == column) return {};
  }
  Error err = tx.Exec(Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, definition));
  if (err.failed()) return Errorf("db: add column %s.%s: %w", table, column, err);
  return {};
}

struct ColumnSpec {
  const char* table;
  const char* column;
  const char* definition;
};

Error EnsureColumns(Tx& tx, std::initializer_list<ColumnSpec> specs) {
  for (const auto& s : specs) TRY(EnsureColumn(tx, s.table, s.column, s.definition));
  return {};
}

// True when the column exists and is declared NOT NULL (the old layout).
Result<bool> ColumnNotNull(Tx& tx, const std::string& table, const std::string& column) {
  auto cols = TRY(TableInfo(tx, table));
  for (const auto& c : cols) {
    if (c.name == column) return c.not_null;
  }
  return false;
}

// Runs a rebuild script. Open runs every upgrade step inside one write
// transaction with foreign keys off, so a failure part-way leaves the old
// table in place and two daemons starting at once cannot both upgrade.
Error RunRebuild(Tx& tx, const std::string& body, bool legacy_alter) {
  // Keeps references in other tables pointing at the name, not the renamed table.
  if (legacy_alter) TRY(tx.Exec("PRAGMA legacy_alter_table = ON"));
  Error err = tx.Exec(body);
  if (legacy_alter) (void)tx.Exec("PRAGMA legacy_alter_table = OFF");
  return err;
}

// Rebuilds table by script (with the legacy rename) while its column is
// still declared NOT NULL, as in the old layout.
Error RebuildWhileNotNull(Tx& tx, const std::string& table, const std::string& column,
                          const std::string& script) {
  auto old = ColumnNotNull(tx, table, column);
  if (!old) return Errorf("db: inspect %s: %w", table, old.error());
  if (!*old) return {};
  Error err = RunRebuild(tx, script, true);
  if (err.failed()) return Errorf("db: migrating %s: %w", table, err);
  return {};
}

// The text of a table's CREATE statement; empty when there is no such table.
Result<std::string> TableSQL(Tx& tx, std::string_view table) {
  std::string sql;
  TRY(tx.Query(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
      [&](const Row& r) { sql = r.Text(0); }, table));
  return sql;
}

Error MigrateNetmailFromUserIDNullable(Tx& tx) {
  // With the legacy rename, netmail_point_deliveries keeps pointing at the
  // name netmail_messages instead of following the renamed, dropped table.
  return RebuildWhileNotNull(tx, "netmail_messages", "from_user_id", R"sql(
ALTER TABLE netmail_messages RENAME TO netmail_messages_old;
CREATE TABLE netmail_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_user_id INTEGER REFERENCES users(id),
  from_name TEXT NOT NULL DEFAULT '',
  from_address TEXT NOT NULL DEFAULT '',
  to_user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  to_name TEXT NOT NULL,
  to_address TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  read_at TIMESTAMP,
  sent_at TIMESTAMP
);
INSERT INTO netmail_messages (id, from_user_id, from_address, to_user_id, to_name, to_address,
                              subject, body, posted_at, read_at)
  SELECT id, from_user_id, from_address, to_user_id, to_name, to_address, subject, body,
         posted_at, read_at FROM netmail_messages_old;
DROP TABLE netmail_messages_old;
CREATE INDEX IF NOT EXISTS idx_netmail_to_user_posted ON netmail_messages(to_user_id, posted_at);
)sql");
}

Error MigrateMessagesFromUserIDNullable(Tx& tx) {
  return RebuildWhileNotNull(tx, "messages", "from_user_id", R"sql(
ALTER TABLE messages RENAME TO messages_old;
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  from_user_id INTEGER REFERENCES users(id),
  from_name TEXT NOT NULL DEFAULT '',
  to_name TEXT NOT NULL DEFAULT 'All',
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO messages (id, area_id, from_user_id, to_name, subject, body, posted_at)
  SELECT id, area_id, from_user_id, to_name, subject, body, posted_at FROM messages_old;
DROP TABLE messages_old;
CREATE INDEX IF NOT EXISTS idx_messages_area_posted ON messages(area_id, posted_at);
)sql");
}

Error RepairMessageReadsForeignKey(Tx& tx) {
  auto sql = TableSQL(tx, "message_reads");
  if (!sql) return Errorf("db: inspecting message_reads: %w", sql.error());
  if (sql->find("messages_old") == std::string::npos) return {};
  Error err = RunRebuild(tx, R"sql(
ALTER TABLE message_reads RENAME TO message_reads_old;
CREATE TABLE message_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, message_id)
);
INSERT INTO message_reads (user_id, message_id) SELECT user_id, message_id FROM message_reads_old;
DROP TABLE message_reads_old;
)sql",
                         false);
  if (err.failed()) return Errorf("db: repairing message_reads foreign key: %w", err);
  return {};
}

Error MigrateFilesUploadedByNullable(Tx& tx) {
  return RebuildWhileNotNull(tx, "files", "uploaded_by", R"sql(
ALTER TABLE files RENAME TO files_old;
CREATE TABLE files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES file_areas(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL,
  storage_path TEXT NOT NULL,
  uploaded_by INTEGER REFERENCES users(id),
  uploaded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  download_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE (area_id, filename)
);
INSERT INTO files (id, area_id, filename, description, size_bytes, storage_path, uploaded_by,
                   uploaded_at, download_count)
  SELECT id, area_id, filename, description, size_bytes, storage_path, uploaded_by, uploaded_at,
         download_count FROM files_old;
DROP TABLE files_old;
CREATE INDEX IF NOT EXISTS idx_files_area_uploaded ON files(area_id, uploaded_at);
)sql");
}

// Received files that are kept safe but not yet tossed, and the packets
// already tossed (by content hash), so that neither a restart nor a packet
// sent again stores anything twice.
Error CreateInboundSpool(Tx& tx) {
  Error err = tx.Exec(R"sql(
CREATE TABLE IF NOT EXISTS inbound_spool (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filename TEXT NOT NULL,
  uplink_address TEXT NOT NULL,
  uplink_host TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tossed_packets (
  hash TEXT PRIMARY KEY,
  tossed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql");
  if (err.failed()) return Errorf("db: create inbound spool: %w", err);
  return {};
}

// The character set each caller chose for their screens; auto: found out
// at every connect.
Error AddUserCharset(Tx& tx) {
  return EnsureColumns(tx, {{"users", "charset", "TEXT NOT NULL DEFAULT 'auto'"}});
}

// Read marks keyed by (user, message) alone instead of a row id plus a
// separate index of that key: half the pages, and marking a big area read
// writes one b-tree less. Every mark is copied, stray ones included.
Error MessageReadsWithoutRowid(Tx& tx) {
  auto sql = TableSQL(tx, "message_reads");
  if (!sql) return Errorf("db: inspecting message_reads: %w", sql.error());
  if (sql->empty() || ToUpper(*sql).find("WITHOUT ROWID") != std::string::npos) return {};
  // The new table takes the name only after the old one is gone; the legacy
  // rename leaves the triggers that name message_reads as they are. Dropping
  // the old table drops its index and the count triggers on it, which the
  // count step then makes afresh (recounting the same marks).
  Error err = RunRebuild(tx, R"sql(
CREATE TABLE message_reads_new (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, message_id)
) WITHOUT ROWID;
INSERT INTO message_reads_new (user_id, message_id)
  SELECT user_id, message_id FROM message_reads ORDER BY user_id, message_id;
DROP TABLE message_reads;
ALTER TABLE message_reads_new RENAME TO message_reads;
CREATE INDEX idx_message_reads_message ON message_reads(message_id);
)sql",
                         true);
  if (err.failed()) return Errorf("db: rebuilding message_reads: %w", err);
  return EnsureReadCounts(tx);
}

// How far each node link's subscribed areas have been read for forwarding,
// and the index that reads an area from a message id on.
Error CreateEchoForwardMarks(Tx& tx) {
  Error err = tx.Exec(R"sql(
CREATE TABLE IF NOT EXISTS echo_forward_marks (
  uplink_host TEXT NOT NULL,
  net_node TEXT NOT NULL,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  last_message_id INTEGER NOT NULL,
  PRIMARY KEY (uplink_host, net_node, area_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_echo_forward_marks_area ON echo_forward_marks(area_id);
CREATE INDEX IF NOT EXISTS idx_messages_area_id ON messages(area_id, id);
)sql");
  if (err.failed()) return Errorf("db: create echo forward marks: %w", err);
  return {};
}

Error Upgrade(Tx& tx) {
  TRY(EnsureColumns(tx, {
                            {"users", "real_name", "TEXT NOT NULL DEFAULT ''"},
                            {"users", "timezone", "TEXT NOT NULL DEFAULT ''"},
                            {"users", "qwk_routing", "INTEGER NOT NULL DEFAULT 0"},
                            {"users", "line_editor", "INTEGER NOT NULL DEFAULT 0"},
                            {"users", "validated", "INTEGER NOT NULL DEFAULT 1"},
                            {"users", "location", "TEXT NOT NULL DEFAULT ''"},
                            {"message_areas", "network", "TEXT NOT NULL DEFAULT ''"},
                            {"file_areas", "network", "TEXT NOT NULL DEFAULT ''"},
                        }));
  TRY(MigrateNetmailFromUserIDNullable(tx));
  TRY(EnsureColumns(tx, {
                            {"netmail_messages", "from_name", "TEXT NOT NULL DEFAULT ''"},
                            {"netmail_messages", "sent_at", "TIMESTAMP"},
                            {"netmail_messages", "crash", "INTEGER NOT NULL DEFAULT 0"},
                            {"message_areas", "pending", "INTEGER NOT NULL DEFAULT 0"},
                            {"message_areas", "hidden", "INTEGER NOT NULL DEFAULT 0"},
                            {"message_areas", "keep_days", "INTEGER NOT NULL DEFAULT 0"},
                            {"message_areas", "keep_max", "INTEGER NOT NULL DEFAULT 0"},
                            {"file_areas", "keep_days", "INTEGER NOT NULL DEFAULT 0"},
                            {"file_areas", "pending", "INTEGER NOT NULL DEFAULT 0"},
                        }));
  TRY(MigrateMessagesFromUserIDNullable(tx));
  TRY(RepairMessageReadsForeignKey(tx));
  TRY(EnsureColumns(tx, {
                            {"messages", "from_name", "TEXT NOT NULL DEFAULT ''"},
                            {"messages", "msgid", "TEXT NOT NULL DEFAULT ''"},
                            {"messages", "sent_at", "TIMESTAMP"},
                        }));
  TRY(MigrateFilesUploadedByNullable(tx));
  TRY(EnsureColumns(tx, {
                            {"files", "uploaded_by_name", "TEXT NOT NULL DEFAULT ''"},
                            {"files", "seen_by", "TEXT NOT NULL DEFAULT ''"},
                            {"files", "replaces", "TEXT NOT NULL DEFAULT ''"},
                        }));
  Error err = tx.Exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_area_msgid ON messages(area_id, msgid) "
      "WHERE msgid != ''");
  if (err.failed()) return Errorf("db: create idx_messages_area_msgid: %w", err);
  TRY(CreateInboundSpool(tx));
  // How often handling a kept file began: one that keeps failing or killing
  // the process is moved aside instead of tried at every start.
  TRY(EnsureColumns(tx, {{"inbound_spool", "attempts", "INTEGER NOT NULL DEFAULT 0"}}));
  err = tx.Exec(kSpeedIndexes);
  if (err.failed()) return Errorf("db: create indexes: %w", err);
  TRY(EnsureReadCounts(tx));
  TRY(AddUserCharset(tx));
  TRY(MessageReadsWithoutRowid(tx));
  TRY(CreateEchoForwardMarks(tx));
  // Echomail without MSGID is known again by a hash of what it says.
  TRY(EnsureColumns(tx, {{"messages", "dupe_hash", "TEXT NOT NULL DEFAULT ''"}}));
  err = tx.Exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_area_dupe_hash ON messages(area_id, "
      "dupe_hash) WHERE dupe_hash != ''");
  if (err.failed()) return Errorf("db: create idx_messages_area_dupe_hash: %w", err);
  // Each caller's comfort choices: menus answered with a single key, and
  // the full-screen editor instead of the line editor.
  TRY(EnsureColumns(tx, {
                            {"users", "single_key_menus", "INTEGER NOT NULL DEFAULT 0"},
                            {"users", "full_screen_editor", "INTEGER NOT NULL DEFAULT 0"},
                        }));
  // Forwarded echomail passes on the kludges it arrived with; netmail that
  // answers another carries the MSGID it answers (its REPLY).
  return EnsureColumns(tx, {
                               {"messages", "kludges", "TEXT NOT NULL DEFAULT ''"},
                               {"netmail_messages", "reply_to", "TEXT NOT NULL DEFAULT ''"},
                           });
}

}  // namespace

Result<std::unique_ptr<Database>> Open(const std::string& path) {
  std::string dir = PathDir(path);
  if (dir != ".") {
    Error err = MkdirAll(dir, 0700);
    if (err.failed()) return Errorf("db: mkdir %s: %w", dir, err);
  }
  sqlite3* conn = nullptr;
  // One connection for the whole process; our own mutex serialises its use.
  int rc =
      sqlite3_open_v2(path.c_str(), &conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(conn, rc);
    if (conn) sqlite3_close_v2(conn);
    return Errorf("db: open %s: %w", path, err);
  }
  std::unique_ptr<Database> db(new Database(conn, path));
  // Wait up to 5 s for a lock held by another process; keep the WAL at or
  // below 8 MiB after checkpoints.
  sqlite3_busy_timeout(conn, 5000);
  Error err = db->With([&](Tx& tx) -> Error {
    // Lets the nightly compaction give free pages back in short steps instead
    // of one long rebuild; takes effect only on a new file (an existing one
    // switches at its first rebuild).
    TRY(tx.Exec("PRAGMA auto_vacuum = INCREMENTAL"));
    TRY(tx.Exec("PRAGMA journal_size_limit = 8388608"));
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
      Error e = tx.Exec(pragma);
      // Switching the journal mode needs the file to itself and does not use
      // the busy handler: give a daemon opening it at the same moment the
      // same 5 s it would get for a lock.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (Is(e, ErrBusy) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        e = tx.Exec(pragma);
      }
      if (e.failed()) return Errorf("db: %s: %w", pragma, e);
    }
    // The schema and every upgrade step run as one write transaction: the
    // busy wait covers a second daemon opening the same file at the same
    // moment, and it sees the finished result instead of racing the checks.
    // Foreign keys must be off (outside the transaction) for the rebuilds.
    TRY(tx.Exec("PRAGMA foreign_keys = OFF"));
    Error e = tx.Exec("BEGIN IMMEDIATE");
    if (e.ok()) {
      e = tx.Exec(kSchema);
      if (e.failed()) e = Errorf("db: apply schema: %w", e);
      if (e.ok()) e = Upgrade(tx);
      if (e.ok()) e = tx.Exec("COMMIT");
      if (e.failed()) (void)tx.Exec("ROLLBACK");
    }
    Error on = tx.Exec("PRAGMA foreign_keys = ON");
    if (e.failed()) return e;
    return on;
  });
  if (err.failed()) {
    db->Close();
    return err;
  }
  return db;
}

std::string JsonIds(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  out += ']';
  return out;
}

}  // namespace quorvalis::db
