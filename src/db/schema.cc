/*
 * Holds the SQL that creates the tables, indexes and count triggers, and the step that makes sure
 * the message counts exist and are right. The creating scripts use IF NOT EXISTS and the seed rows
 * OR IGNORE, so running them on a filled database keeps its rows; a table that exists under the
 * same name keeps its old columns too. EnsureReadCounts looks for its objects in the catalogue
 * and, if one is missing or out of date, drops the triggers, creates what is absent and counts
 * everything again. It needs users, message_areas, messages and message_reads to exist by then.
 */
#include <iterator>

#include "base/format.h"
#include "db/db.h"

namespace quorvalis::db {

// Tables in the order callers and the web admin know them. Columns that later
// versions added are brought in by Open's column checks, so a fresh database
// and an upgraded one end up alike.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  real_name TEXT NOT NULL DEFAULT '',
  security_level INTEGER NOT NULL DEFAULT 10,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_login_at TIMESTAMP,
  total_calls INTEGER NOT NULL DEFAULT 0,
  timezone TEXT NOT NULL DEFAULT '',
  qwk_routing INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_users_security_level ON users(security_level);

CREATE TABLE IF NOT EXISTS message_areas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tag TEXT NOT NULL COLLATE NOCASE UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  network TEXT NOT NULL DEFAULT '',
  min_sl_read INTEGER NOT NULL DEFAULT 0,
  min_sl_write INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  pending INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO message_areas (tag, name, description, min_sl_read, min_sl_write, sort_order)
VALUES ('general', 'General Discussion', 'General chat for all callers', 0, 0, 0);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  from_user_id INTEGER REFERENCES users(id),
  from_name TEXT NOT NULL DEFAULT '',
  to_name TEXT NOT NULL DEFAULT 'All',
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  msgid TEXT NOT NULL DEFAULT '',
  posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  sent_at TIMESTAMP,
  dupe_hash TEXT NOT NULL DEFAULT '',
  kludges TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_messages_area_posted ON messages(area_id, posted_at);

-- Keyed by its own key (no row id): one b-tree less to write per mark.
CREATE TABLE IF NOT EXISTS message_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, message_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS qwk_area_selections (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, area_id)
);

CREATE TABLE IF NOT EXISTS file_areas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tag TEXT NOT NULL COLLATE NOCASE UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  network TEXT NOT NULL DEFAULT '',
  min_sl_download INTEGER NOT NULL DEFAULT 0,
  min_sl_upload INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  pending INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO file_areas (tag, name, description, min_sl_download, min_sl_upload, sort_order)
VALUES ('general', 'General Files', 'General file library for all callers', 0, 0, 0);

CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES file_areas(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL,
  storage_path TEXT NOT NULL,
  uploaded_by INTEGER REFERENCES users(id),
  uploaded_by_name TEXT NOT NULL DEFAULT '',
  uploaded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  download_count INTEGER NOT NULL DEFAULT 0,
  seen_by TEXT NOT NULL DEFAULT '',
  UNIQUE (area_id, filename)
);
CREATE INDEX IF NOT EXISTS idx_files_area_uploaded ON files(area_id, uploaded_at);

CREATE TABLE IF NOT EXISTS file_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, file_id)
);

CREATE TABLE IF NOT EXISTS netmail_messages (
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
  sent_at TIMESTAMP,
  crash INTEGER NOT NULL DEFAULT 0,
  reply_to TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_netmail_to_user_posted ON netmail_messages(to_user_id, posted_at);

CREATE TABLE IF NOT EXISTS binkp_uplink_polls (
  host TEXT PRIMARY KEY,
  last_polled_at TIMESTAMP NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
  node INTEGER PRIMARY KEY,
  remote_ip TEXT NOT NULL,
  term_type TEXT NOT NULL,
  username TEXT NOT NULL,
  connected_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  logged_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  source TEXT NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS echo_subscriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uplink_host TEXT NOT NULL,
  area_tag TEXT NOT NULL COLLATE NOCASE,
  direction TEXT NOT NULL CHECK (direction IN ('outbound', 'inbound')),
  requested_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (uplink_host, area_tag, direction)
);

CREATE TABLE IF NOT EXISTS file_echo_subscriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uplink_host TEXT NOT NULL,
  area_tag TEXT NOT NULL COLLATE NOCASE,
  direction TEXT NOT NULL CHECK (direction IN ('outbound', 'inbound')),
  requested_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (uplink_host, area_tag, direction)
);

CREATE TABLE IF NOT EXISTS echo_area_grants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uplink_host TEXT NOT NULL,
  area_tag TEXT NOT NULL COLLATE NOCASE,
  granted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (uplink_host, area_tag)
);

CREATE TABLE IF NOT EXISTS file_area_grants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uplink_host TEXT NOT NULL,
  area_tag TEXT NOT NULL COLLATE NOCASE,
  granted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (uplink_host, area_tag)
);

CREATE TABLE IF NOT EXISTS inbound_archive (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filename TEXT NOT NULL,
  uplink_address TEXT NOT NULL DEFAULT '',
  uplink_host TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  storage_path TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_inbound_archive_received_at ON inbound_archive(received_at);

CREATE TABLE IF NOT EXISTS binkp_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  direction TEXT NOT NULL,
  peer_address TEXT NOT NULL DEFAULT '',
  peer_host TEXT NOT NULL DEFAULT '',
  started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  storage_path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_binkp_sessions_started_at ON binkp_sessions(started_at);

CREATE TABLE IF NOT EXISTS services (
  name TEXT PRIMARY KEY,
  version TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  heartbeat_at INTEGER NOT NULL DEFAULT 0,
  restart_requested_at INTEGER NOT NULL DEFAULT 0,
  restart_mode TEXT NOT NULL DEFAULT '',
  restart_needed TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS echo_point_deliveries (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  uplink_host TEXT NOT NULL,
  PRIMARY KEY (message_id, uplink_host)
);

CREATE TABLE IF NOT EXISTS netmail_point_deliveries (
  message_id INTEGER NOT NULL REFERENCES netmail_messages(id) ON DELETE CASCADE,
  uplink_host TEXT NOT NULL,
  PRIMARY KEY (message_id, uplink_host)
);

CREATE TABLE IF NOT EXISTS maintenance_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ran_at INTEGER NOT NULL,
  report TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS push_subscriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL UNIQUE,
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT '',
  netmail INTEGER NOT NULL DEFAULT 1,
  echomail INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS push_state (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS login_failures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL,
  handle TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_login_failures_ip_at ON login_failures(ip, at);

CREATE TABLE IF NOT EXISTS ip_lockouts (
  ip TEXT PRIMARY KEY,
  until INTEGER NOT NULL,
  locked_at INTEGER NOT NULL,
  strikes INTEGER NOT NULL DEFAULT 1,
  reason TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS ip_rules (
  pattern TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('allow', 'block')),
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room TEXT NOT NULL,
  username TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'say',
  text TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_lines_room_id ON chat_lines(room, id);

CREATE TABLE IF NOT EXISTS chat_presence (
  room TEXT NOT NULL,
  username TEXT NOT NULL,
  source TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (room, username, source)
);

CREATE TABLE IF NOT EXISTS oneliners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  username TEXT NOT NULL,
  text TEXT NOT NULL,
  at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nodelist_entries (
  network TEXT NOT NULL,
  zone INTEGER NOT NULL,
  net INTEGER NOT NULL,
  node INTEGER NOT NULL,
  keyword TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  sysop TEXT NOT NULL DEFAULT '',
  flags TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (network, zone, net, node)
);
CREATE INDEX IF NOT EXISTS idx_nodelist_address ON nodelist_entries(zone, net, node);

CREATE TABLE IF NOT EXISTS nodelist_imports (
  network TEXT PRIMARY KEY,
  filename TEXT NOT NULL,
  imported_at INTEGER NOT NULL,
  entries INTEGER NOT NULL
);

-- Files that came in by file echo (never a caller's upload) and what their
-- TIC said of their way here: Replaces only ever removes these, and
-- forwarding passes the Origin, Path and Seenby lines on.
CREATE TABLE IF NOT EXISTS file_echo_files (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  link_host TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  seenby TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- A TIC or a payload whose other half has not come yet, kept on disk (path)
-- for later sessions of the same link; match_name is the payload's name in
-- upper case.
CREATE TABLE IF NOT EXISTS tic_waiting (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  link_host TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('tic', 'file')),
  match_name TEXT NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tic_waiting_link ON tic_waiting(link_host);

-- Links that asked a robot to stop sending them echomail ("echo") or file
-- echoes ("file-echo") for now; their subscriptions stay as they are.
CREATE TABLE IF NOT EXISTS robot_paused_links (
  uplink_host TEXT NOT NULL,
  kind TEXT NOT NULL,
  paused_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (uplink_host, kind)
);

-- Messages a link asked the robot to send again (%RESCAN), under the area
-- tag it is subscribed by; a row goes once the link acknowledged the packet
-- that carried the message, or with the message.
CREATE TABLE IF NOT EXISTS echo_rescans (
  uplink_host TEXT NOT NULL,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  area_tag TEXT NOT NULL COLLATE NOCASE,
  requested_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (uplink_host, message_id)
);
CREATE INDEX IF NOT EXISTS idx_echo_rescans_message ON echo_rescans(message_id);
)sql";

// Not part of the shared contract, only for speed, and created after the
// upgrade so that a rebuilt table gets them at once: the area lightbar's count
// of a caller's own posts and the outbound scan of unsent local posts look
// messages up by area and author; mail to a caller is found by recipient name
// in any letter case; deleting a message removes its read marks. Without them
// each of these walks a whole table.
const char* const kSpeedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_area_from_user ON messages(area_id, from_user_id);
CREATE INDEX IF NOT EXISTS idx_messages_to_name ON messages(to_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_message_reads_message ON message_reads(message_id);
)sql";

namespace {

// Message totals per area and read marks per caller and area, so that a
// caller's new-message count is one row per area rather than a probe of the
// read marks for every message. Triggers keep them, so that every writer
// (both daemons, the nightly clean-up, the web admin's plain SQL) keeps them
// exact. A read mark counts while its message exists: a message deleted
// takes its readers' counts with it before its marks cascade away, so the
// marks' own trigger finds no message and leaves the count alone, and marks
// left behind by a writer without foreign keys count for nothing either way.
const char* const kReadCountSchema = R"sql(
CREATE TABLE IF NOT EXISTS message_area_totals (
  area_id INTEGER PRIMARY KEY REFERENCES message_areas(id) ON DELETE CASCADE,
  total INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS message_read_counts (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  read_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, area_id)
) WITHOUT ROWID;
-- Deleting an area finds its counts by this.
CREATE INDEX IF NOT EXISTS idx_message_read_counts_area ON message_read_counts(area_id);

CREATE TRIGGER IF NOT EXISTS message_counts_insert AFTER INSERT ON messages
BEGIN
  INSERT INTO message_area_totals (area_id, total) VALUES (new.area_id, 1)
    ON CONFLICT (area_id) DO UPDATE SET total = total + 1;
END;

CREATE TRIGGER IF NOT EXISTS message_counts_delete BEFORE DELETE ON messages
BEGIN
  UPDATE message_area_totals SET total = total - 1 WHERE area_id = old.area_id;
  UPDATE message_read_counts SET read_count = read_count - 1
   WHERE area_id = old.area_id
     AND user_id IN (SELECT user_id FROM message_reads WHERE message_id = old.id);
END;

CREATE TRIGGER IF NOT EXISTS message_counts_move AFTER UPDATE OF area_id ON messages
  WHEN new.area_id IS NOT old.area_id
BEGIN
  UPDATE message_area_totals SET total = total - 1 WHERE area_id = old.area_id;
  INSERT INTO message_area_totals (area_id, total) VALUES (new.area_id, 1)
    ON CONFLICT (area_id) DO UPDATE SET total = total + 1;
  UPDATE message_read_counts SET read_count = read_count - 1
   WHERE area_id = old.area_id
     AND user_id IN (SELECT user_id FROM message_reads WHERE message_id = new.id);
  INSERT INTO message_read_counts (user_id, area_id, read_count)
    SELECT user_id, new.area_id, 1 FROM message_reads WHERE message_id = new.id
    ON CONFLICT (user_id, area_id) DO UPDATE SET read_count = read_count + 1;
END;

-- Holds a row only inside a transaction that marks a whole area read and adds
-- its count itself, one update instead of one per message; emptied again
-- before that transaction commits, so no other writer ever sees a row.
CREATE TABLE IF NOT EXISTS message_read_count_batch (
  user_id INTEGER NOT NULL,
  area_id INTEGER NOT NULL
);

CREATE TRIGGER IF NOT EXISTS message_read_counts_insert AFTER INSERT ON message_reads
  WHEN NOT EXISTS (SELECT 1 FROM message_read_count_batch)
BEGIN
  INSERT INTO message_read_counts (user_id, area_id, read_count)
    SELECT new.user_id, area_id, 1 FROM messages WHERE id = new.message_id
    ON CONFLICT (user_id, area_id) DO UPDATE SET read_count = read_count + 1;
END;

CREATE TRIGGER IF NOT EXISTS message_read_counts_delete AFTER DELETE ON message_reads
BEGIN
  UPDATE message_read_counts SET read_count = read_count - 1
   WHERE user_id = old.user_id
     AND area_id = (SELECT area_id FROM messages WHERE id = old.message_id);
END;

CREATE TRIGGER IF NOT EXISTS message_read_counts_update AFTER UPDATE ON message_reads
BEGIN
  UPDATE message_read_counts SET read_count = read_count - 1
   WHERE user_id = old.user_id
     AND area_id = (SELECT area_id FROM messages WHERE id = old.message_id);
  INSERT INTO message_read_counts (user_id, area_id, read_count)
    SELECT new.user_id, area_id, 1 FROM messages WHERE id = new.message_id
    ON CONFLICT (user_id, area_id) DO UPDATE SET read_count = read_count + 1;
END;
)sql";

// Counts everything afresh; run whenever a table or trigger above was missing
// (a database of an older version, or a rebuild that dropped a trigger).
const char* const kRecount = R"sql(
DELETE FROM message_read_count_batch;
DELETE FROM message_area_totals;
DELETE FROM message_read_counts;
INSERT INTO message_area_totals (area_id, total)
  SELECT m.area_id, COUNT(*) FROM messages m
    WHERE m.area_id IN (SELECT id FROM message_areas)
    GROUP BY m.area_id;
INSERT INTO message_read_counts (user_id, area_id, read_count)
  SELECT r.user_id, m.area_id, COUNT(*) FROM message_reads r JOIN messages m ON m.id = r.message_id
    WHERE r.user_id IN (SELECT id FROM users) AND m.area_id IN (SELECT id FROM message_areas)
    GROUP BY r.user_id, m.area_id;
)sql";

// What kReadCountSchema creates apart from the triggers: three tables and, despite the array's
// name, one index. Keep this list in step with that script. A name listed here but not created
// there would keep the number found below the number expected, and each call would then recount
// the whole database; an object created there but not listed could go missing unnoticed. These
// objects are not dropped in a rebuild, since kRecount empties the tables and fills them again.
constexpr const char* kReadCountTables[] = {
    "message_area_totals",
    "message_read_counts",
    "message_read_count_batch",
    "idx_message_read_counts_area",
};
// The triggers that kReadCountSchema creates, used both to check for them and to drop them. A
// trigger added to the script belongs here as well, or an outdated copy would survive the rebuild,
// because CREATE TRIGGER IF NOT EXISTS passes over a name already taken. As an example of their
// work, take a message read by users 3 and 4 that moves from area 1 to area 2: area 1 loses one
// from its total and one from each reader's count, and area 2 gains the same.
constexpr const char* kReadCountTriggers[] = {
    "message_counts_insert",      "message_counts_delete",      "message_counts_move",
    "message_read_counts_insert", "message_read_counts_delete", "message_read_counts_update",
};

}  // namespace

// Checks with one catalogue lookup per object and rebuilds only when the check fails, so an intact
// database costs a few reads and no write. The work runs in the caller's transaction: the triggers
// are absent for a moment, and a message stored by another connection between the drop and the
// recount would otherwise go uncounted. Any steps that rebuild or rename messages or message_reads
// have to come before this call, because they can remove or rewrite triggers that have just been
// checked.
Error EnsureReadCounts(Tx& tx) {
  // Complete when every object exists and no trigger was rewritten by a
  // rebuild's rename to point at a table about to be dropped ("..._old").
  size_t present = 0;
  // Kept apart from the number found because a rewritten trigger still exists under its own name.
  // All ten objects can be present while one of them works on the wrong table.
  bool stale = false;
  // Adds what it finds to present and stale, which both loops share, and returns only the error of
  // the query itself. A missing object is no error here: it gives no row, so present simply stays
  // one short.
  auto inspect = [&](const char* name) -> Error {
    // The lookup names no object type, so the same statement serves for tables, the index and
    // triggers. It goes through tx and therefore sees tables and triggers as earlier steps of the
    // same transaction left them, not as they were last committed.
    return tx.Query(
        "SELECT sql FROM sqlite_master WHERE name = ?",
        [&](const Row& r) {
          // The names in the two lists are distinct, so each object found adds one and the sum can
          // be compared with the lengths of the lists.
          present++;
          // The underscore matters: the triggers use SQLite's row name old, as in old.area_id, but
          // there it follows a space, so an intact trigger does not match. It also means that no
          // table or column whose name contains "_old" may be used in these scripts, or each call
          // would take the objects for outdated and rebuild them.
          if (r.Text(0).find("_old") != std::string::npos) stale = true;
        },
        name);
  };
  for (const char* name : kReadCountTables) {
    // A failed lookup ends the call before anything has been changed. It must not be taken for a
    // missing object, which would start a rebuild on a database that cannot even be read properly.
    if (Error err = inspect(name); err.failed()) return Errorf("db: inspect read counts: %w", err);
  }
  // The order of the two loops has no effect, since only the sum and the flag are used after them.
  for (const char* name : kReadCountTriggers) {
    if (Error err = inspect(name); err.failed()) return Errorf("db: inspect read counts: %w", err);
  }
  // Ten objects are expected, 4 + 6. A database without counts gives 0 and is filled for the first
  // time. One whose message_reads table was dropped and made again gives 7, because SQLite removes
  // a table's triggers along with it and three of them sit on message_reads. One with all ten but
  // a rewritten trigger gets past the number and is caught by stale. Only ten intact objects
  // return here, and their counts are then trusted as they stand.
  if (!stale && present == std::size(kReadCountTables) + std::size(kReadCountTriggers)) return {};
  // The names are this file's own.
  std::string script;
  // All the triggers go, even if only one is missing or outdated, so that the whole set comes from
  // the present script. Without this the create step would leave a rewritten trigger in place, as
  // its name is taken.
  for (const char* name : kReadCountTriggers) {
    // IF EXISTS is needed because a rebuild often starts with some or all of them missing. Each
    // statement ends in a semicolon, so the six can be run as one script.
    script += Sprintf("DROP TRIGGER IF EXISTS %s;\n", name);
  }
  // The drop has to come before the create step. From here until that step is done, changes to
  // messages and read marks are not counted, which is harmless only because the recount follows in
  // the same transaction.
  Error err = tx.Exec(script);
  // Creates all the triggers again but only those tables that are absent; a table that is already
  // there keeps its old numbers until the recount. SQLite refuses a trigger on a table that does
  // not exist, so messages and message_reads must be in place by now.
  if (err.ok()) err = tx.Exec(kReadCountSchema);
  // Has to come last, because it empties and fills tables that the step before may only just have
  // created. It writes to the count tables alone, which carry no triggers, so nothing is counted
  // twice. For example, one message in area 1 read by user 1 gives a total of 1 and a read count
  // of 1, so nothing new for that user. Marks without a message, and rows whose user or area is
  // gone, are left out, since the count tables refer to users and areas by foreign key.
  if (err.ok()) err = tx.Exec(kRecount);
  // The three steps share one error, and each later step runs only if the earlier ones succeeded.
  // The text is the same for all of them, so the wrapped cause is what tells them apart. After a
  // failure the triggers may be gone or the counts empty, so the caller has to pass the error on
  // and let the transaction roll back rather than commit.
  if (err.failed()) return Errorf("db: create read counts: %w", err);
  // From this point the counts match the rows as this transaction sees them, and the new triggers
  // carry them forward. Both become visible to other connections in the same commit.
  return {};
}

}  // namespace quorvalis::db
