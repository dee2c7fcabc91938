// The shared SQLite database: one connection per process, guarded by one
// (recursive) mutex that each store operation holds for its statement(s).
// Statements are always prepared with bound values.
//
//   auto db = TRY(db::Open("data/quorvalis.sqlite"));
//   TRY(db->Run("UPDATE services SET heartbeat_at = ? WHERE name = ?", now, name));
//   TRY(db->Query("SELECT id, tag FROM message_areas", [&](const db::Row& r) {
//     areas.push_back({r.Int(0), r.Text(1)});
//   }));
//   TRY(db->QueryRow("SELECT username, created_at FROM users WHERE id = ?",
//                    [&](const db::Row& r) { return r.Scan(u.Username, u.CreatedAt); }, id));
//   TRY(db->Transaction([&](db::Tx& tx) -> Error { ...; return {}; }));
//
// Thread-safety: Database may be used from any number of threads. Never hold
// it (With/Transaction) while waiting on the network, a caller or bcrypt.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quorvalis::db {

// Expected outcomes callers test with Is().
inline constexpr ErrorKind ErrNoRows{"sql: no rows in result set"};
inline constexpr ErrorKind ErrConstraint{"constraint failed"};
inline constexpr ErrorKind ErrBusy{"database is locked"};

// A time field read by Row::Scan that never fails: an unreadable value reads
// as the zero time (listings that show a row whatever its stamp holds).
struct LenientTime {
  std::chrono::system_clock::time_point& out;
};

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  bool Bool(int col) const { return Int(col) != 0; }
  std::string Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::optional<std::int64_t> OptInt(int col) const {
    if (IsNull(col)) return std::nullopt;
    return Int(col);
  }
  std::optional<std::string> OptText(int col) const {
    if (IsNull(col)) return std::nullopt;
    return Text(col);
  }
  // A TIMESTAMP column (UTC text, first 19 characters read); an unreadable
  // value is an error rather than a silent zero time.
  Result<std::chrono::system_clock::time_point> Time(int col) const;
  // As Time, with NULL read as absent.
  Result<std::optional<std::chrono::system_clock::time_point>> OptTime(int col) const;
  int Columns() const { return sqlite3_column_count(stmt_); }

  // Reads consecutive columns, from the first on, into the given fields by
  // each field's type: integers and bool (Int), std::string (Text), optional
  // integers and texts (NULL read as absent), time points (Time), optional
  // time points (OptTime), double and LenientTime. Fails only on an
  // unreadable time, leaving the later fields as they were.
  template <class... F>
  Error Scan(F&&... fields) const {
    return ScanFrom(0, std::forward<F>(fields)...);
  }
  // As Scan, from column first on.
  template <class... F>
  Error ScanFrom(int first, F&&... fields) const {
    int col = first;
    Error err;
    (void)(... && (err = ReadInto(col++, std::forward<F>(fields))).ok());
    return err;
  }

 private:
  template <class T>
    requires std::is_integral_v<T>
  Error ReadInto(int col, T& v) const {
    v = static_cast<T>(Int(col));
    return {};
  }
  Error ReadInto(int col, double& v) const {
    v = Double(col);
    return {};
  }
  Error ReadInto(int col, std::string& v) const {
    v = Text(col);
    return {};
  }
  Error ReadInto(int col, std::optional<std::int64_t>& v) const {
    v = OptInt(col);
    return {};
  }
  Error ReadInto(int col, std::optional<std::string>& v) const {
    v = OptText(col);
    return {};
  }
  Error ReadInto(int col, std::chrono::system_clock::time_point& v) const;
  Error ReadInto(int col, std::optional<std::chrono::system_clock::time_point>& v) const;
  Error ReadInto(int col, LenientTime v) const;

  sqlite3_stmt* stmt_;
};

// A value bound to a statement whose parameters are only known at run time
// (a condition assembled from parts).
using Value = std::variant<std::int64_t, std::string>;

// A statement kept prepared for reuse by the connection's cache.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// A prepared statement; finalised when destroyed, or reset and handed back
// when it came from the connection's statement cache.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, CachedStmt* slot = nullptr)
      : db_(db), stmt_(stmt), slot_(slot) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), slot_(o.slot_) {
    o.stmt_ = nullptr;
    o.slot_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (!stmt_) return;
    if (slot_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      slot_->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }

  void Bind(int idx, std::nullptr_t) { sqlite3_bind_null(stmt_, idx); }
  void Bind(int idx, std::string_view v) {
    sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void Bind(int idx, const std::string& v) { Bind(idx, std::string_view(v)); }
  void Bind(int idx, const char* v) { Bind(idx, std::string_view(v)); }
  void Bind(int idx, double v) { sqlite3_bind_double(stmt_, idx, v); }
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  void Bind(int idx, T v) {
    sqlite3_bind_int64(stmt_, idx, static_cast<sqlite3_int64>(v));
  }
  template <class T>
  void Bind(int idx, const std::optional<T>& v) {
    if (v) {
      Bind(idx, *v);
    } else {
      Bind(idx, nullptr);
    }
  }
  template <class... A>
  void BindAll(const A&... args) {
    int idx = 1;
    (Bind(idx++, args), ...);
  }
  void BindValues(const std::vector<Value>& values) {
    int idx = 1;
    for (const Value& v : values) {
      std::visit([&](const auto& x) { Bind(idx, x); }, v);
      idx++;
    }
  }
  // True when a row is ready, false when done.
  Result<bool> Step();
  Row row() const { return Row(stmt_); }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  CachedStmt* slot_;
};

using StmtCache = std::unordered_map<std::string, CachedStmt>;

// Error from the connection's last failure (text as SQLite words it).
Error LastError(sqlite3* db, int rc);

// Access to the connection while the database mutex is held.
class Tx {
 public:
  explicit Tx(sqlite3* db, StmtCache* cache = nullptr) : db_(db), cache_(cache) {}
  // Statements with bound values are kept prepared (per connection) and
  // reused; preparing is a noticeable share of a short statement's cost.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs a script of statements without parameters.
  Error Exec(std::string_view script);
  // One statement with bound values; returns the number of rows changed.
  template <class... A>
  Result<std::int64_t> Run(std::string_view sql, const A&... args) {
    Stmt st = TRY(Prepare(sql));
    st.BindAll(args...);
    while (TRY(st.Step())) {
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }
  // As Run, returning the new row's id.
  template <class... A>
  Result<std::int64_t> Insert(std::string_view sql, const A&... args) {
    TRY(Run(sql, args...));
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
  }
  // Calls fn for every row; fn returns void or Error (a failure stops the loop).
  template <class F, class... A>
  Error Query(std::string_view sql, F&& fn, const A&... args) {
    Stmt st = TRY(Prepare(sql));
    st.BindAll(args...);
    while (TRY(st.Step())) {
      Row r = st.row();
      if constexpr (std::is_same_v<std::invoke_result_t<F, const Row&>, Error>) {
        TRY(fn(r));
      } else {
        fn(r);
      }
    }
    return {};
  }
  // fn on the first row; ErrNoRows when there is none. fn returns void or
  // Error (returned).
  template <class F, class... A>
  Error QueryRow(std::string_view sql, F&& fn, const A&... args) {
    Stmt st = TRY(Prepare(sql));
    st.BindAll(args...);
    if (!TRY(st.Step())) return Error(ErrNoRows);
    Row r = st.row();
    if constexpr (std::is_same_v<std::invoke_result_t<F, const Row&>, Error>) {
      return fn(r);
    } else {
      fn(r);
      return {};
    }
  }
  // Adds the first column of every row, as an integer (an id), to out: a
  // set or a vector.
  template <class C, class... A>
  Error QueryInts(std::string_view sql, C& out, const A&... args) {
    return Query(
        sql, [&](const Row& r) { out.insert(out.end(), r.Int(0)); }, args...);
  }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
  StmtCache* cache_;
};

// Ids as a JSON array ("[1,2,3]"), bound as one value and read back with
// json_each: one statement of one text for any number of ids.
std::string JsonIds(const std::vector<std::int64_t>& ids);

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn(Tx&) with the connection locked (no transaction).
  template <class F>
  auto With(F&& fn) {
    std::lock_guard lock(mu_);
    Tx tx(conn_, &cache_);
    return fn(tx);
  }
  // Runs fn(Tx&) -> Error inside BEGIN IMMEDIATE ... COMMIT (ROLLBACK on failure).
  Error Transaction(const std::function<Error(Tx&)>& fn) { return Transaction(fn, {}, {}); }
  // As Transaction, with a failure to begin or to commit passed through the
  // given wrapper (when set) on the way out; fn's own error is returned as it is.
  using WrapError = std::function<Error(const Error&)>;
  Error Transaction(const std::function<Error(Tx&)>& fn, const WrapError& begin_failed,
                    const WrapError& commit_failed);

  Error Exec(std::string_view script) {
    return With([&](Tx& tx) { return tx.Exec(script); });
  }
  template <class... A>
  Result<std::int64_t> Run(std::string_view sql, const A&... args) {
    return With([&](Tx& tx) { return tx.Run(sql, args...); });
  }
  template <class... A>
  Result<std::int64_t> Insert(std::string_view sql, const A&... args) {
    return With([&](Tx& tx) { return tx.Insert(sql, args...); });
  }
  template <class F, class... A>
  Error Query(std::string_view sql, F&& fn, const A&... args) {
    return With([&](Tx& tx) { return tx.Query(sql, std::forward<F>(fn), args...); });
  }
  template <class F, class... A>
  Error QueryRow(std::string_view sql, F&& fn, const A&... args) {
    return With([&](Tx& tx) { return tx.QueryRow(sql, std::forward<F>(fn), args...); });
  }
  template <class C, class... A>
  Error QueryInts(std::string_view sql, C& out, const A&... args) {
    return With([&](Tx& tx) { return tx.QueryInts(sql, out, args...); });
  }

  const std::string& path() const { return path_; }
  void Close();

 private:
  friend Result<std::unique_ptr<Database>> Open(const std::string& path);
  Database(sqlite3* conn, std::string path) : conn_(conn), path_(std::move(path)) {}
  std::recursive_mutex mu_;
  sqlite3* conn_;
  StmtCache cache_;
  std::string path_;
};

// Opens (creating file and directory) and brings the schema up to date.
Result<std::unique_ptr<Database>> Open(const std::string& path);

// The schema script (create-if-not-exists statements and the seed rows).
extern const char* const kSchema;
// Indexes for speed only, created after the upgrade steps.
extern const char* const kSpeedIndexes;
// The last upgrade step: message totals and per-caller read counts, kept by
// triggers; created and counted afresh when any part of them is missing.
Error EnsureReadCounts(Tx& tx);

}  // namespace quorvalis::db
