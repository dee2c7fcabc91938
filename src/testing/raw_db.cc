/*
 * Works on a database file directly through the SQLite C API, with a fixed old schema and its
 * sample rows as ready input. Both functions open their own connection and close it before
 * returning, so nothing is held between calls. A test can run kOldLayout through ExecRaw to make
 * such a file, and later look into it with QueryRaw. ExecRaw reports failure as an Error, QueryRaw
 * inside the returned text.
 */
#include "testing/raw_db.h"

#include <sqlite3.h>

namespace quorvalis::testing {

// The rows are inserted parents first, so the script also runs with foreign keys enforced. Ids are
// explicit and refer to each other: message 41 in area 7 is from user 1 and read by user 2.
// Because of AUTOINCREMENT the next message gets id 43. Dates such as posted_at are fixed, but
// created_at is not given and takes the time of the run.
const char* const kOldLayout = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL, security_level INTEGER NOT NULL DEFAULT 10,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, last_login_at TIMESTAMP,
  total_calls INTEGER NOT NULL DEFAULT 0);
CREATE TABLE message_areas (id INTEGER PRIMARY KEY AUTOINCREMENT, tag TEXT NOT NULL COLLATE NOCASE UNIQUE,
  name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', min_sl_read INTEGER NOT NULL DEFAULT 0,
  min_sl_write INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES message_areas(id) ON DELETE CASCADE,
  from_user_id INTEGER NOT NULL REFERENCES users(id), to_name TEXT NOT NULL DEFAULT 'All',
  subject TEXT NOT NULL, body TEXT NOT NULL, posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE message_reads (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE, PRIMARY KEY (user_id, message_id));
CREATE TABLE file_areas (id INTEGER PRIMARY KEY AUTOINCREMENT, tag TEXT NOT NULL COLLATE NOCASE UNIQUE,
  name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', min_sl_download INTEGER NOT NULL DEFAULT 0,
  min_sl_upload INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT,
  area_id INTEGER NOT NULL REFERENCES file_areas(id) ON DELETE CASCADE, filename TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL, storage_path TEXT NOT NULL,
  uploaded_by INTEGER NOT NULL REFERENCES users(id), uploaded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  download_count INTEGER NOT NULL DEFAULT 0, UNIQUE (area_id, filename));
CREATE TABLE netmail_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_user_id INTEGER NOT NULL REFERENCES users(id), from_address TEXT NOT NULL DEFAULT '',
  to_user_id INTEGER REFERENCES users(id) ON DELETE CASCADE, to_name TEXT NOT NULL,
  to_address TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL, body TEXT NOT NULL,
  posted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, read_at TIMESTAMP);
INSERT INTO users (id, username, password_hash) VALUES (1, 'sysop', 'h1'), (2, 'bob', 'h2');
INSERT INTO message_areas (id, tag, name) VALUES (7, 'local', 'Local');
INSERT INTO messages (id, area_id, from_user_id, to_name, subject, body, posted_at)
  VALUES (41, 7, 1, 'bob', 'hello', 'line one', '2020-01-02 03:04:05'),
         (42, 7, 2, 'All', 'again', 'line two', '2020-01-03 03:04:05');
INSERT INTO message_reads VALUES (2, 41), (1, 42);
INSERT INTO file_areas (id, tag, name) VALUES (3, 'uploads', 'Uploads');
INSERT INTO files (id, area_id, filename, description, size_bytes, storage_path, uploaded_by, uploaded_at, download_count)
  VALUES (9, 3, 'game.zip', 'a game', 1234, 'data/files/uploads/game.zip', 2, '2020-02-02 00:00:00', 5);
INSERT INTO netmail_messages (id, from_user_id, from_address, to_user_id, to_name, subject, body, posted_at, read_at)
  VALUES (5, 1, '', 2, 'bob', 'private', 'secret text', '2020-03-03 00:00:00', '2020-03-04 00:00:00');
)sql";

// Creates the database if the file does not exist. The SQL may hold several statements; they run
// in order up to the first error, and those already done stay unless the SQL opens its own
// transaction. Result rows are dropped.
Error ExecRaw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    // SQLite usually gives out a handle even when opening fails, and it has to be closed; closing
    // null does nothing.
    sqlite3_close(raw);
    return Error::New("open " + path);
  }
  sqlite3_busy_timeout(raw, 5000);
  char* msg = nullptr;
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
  Error err = rc == SQLITE_OK ? Error() : Error::New(msg ? msg : "exec");
  // The message is allocated by SQLite and has to be released with its own function, after the
  // error has been built from it.
  sqlite3_free(msg);
  sqlite3_close(raw);
  return err;
}

// Returns one line per row with the columns joined by "|". On kOldLayout, "SELECT id, username
// FROM users ORDER BY id" gives "1|sysop\n2|bob\n". No rows give an empty string. Values are not
// escaped, so a "|" or a line break inside one looks like a separator.
std::string QueryRaw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  // Opened without the create flag, so a wrong path is reported as an error instead of leaving a
  // new empty database behind.
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return "error: open " + path;
  }
  sqlite3_busy_timeout(raw, 5000);
  std::string out;
  char* msg = nullptr;
  int rc = sqlite3_exec(
      raw, sql.c_str(),
      [](void* sink, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(sink);
        for (int i = 0; i < n; i++) {
          if (i > 0) text += '|';
          // SQLite passes SQL NULL as a null pointer. It comes out the same as the text 'NULL'.
          text += values[i] ? values[i] : "NULL";
        }
        text += '\n';
        return 0;
      },
      &out, &msg);
  // Replaces rows collected before the failure, so a partial result is not returned.
  if (rc != SQLITE_OK) out = std::string("error: ") + (msg ? msg : "query");
  sqlite3_free(msg);
  sqlite3_close(raw);
  return out;
}

}  // namespace quorvalis::testing
