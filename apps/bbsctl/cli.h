// bbsctl's frame: the command table, the parsed command line, the open
// database with its stores, and output as aligned tables for people or JSON
// for scripts. Every command is a function from (Env, Invocation) to Error;
// an error becomes one line on standard error and exit status 1.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "base/format.h"
#include "base/result.h"
#include "config/config.h"
#include "db/db.h"
#include "services/services.h"

namespace quorvalis::ctl {

using Json = nlohmann::ordered_json;

// What one command was given after its name.
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // --name value
  std::set<std::string> switches;             // --name
  bool Has(const std::string& name) const { return switches.count(name) > 0; }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class Table;

// The process-wide state of one run.
struct Env {
  std::string config_path;
  config::Config cfg;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<applog::Store> log_store;
  bool json = false;

  // A line into the shared activity log under the source "bbsctl", so the
  // sysop's changes sit beside the daemons' lines. Never fails the command.
  template <class... Args>
  void Audit(std::string_view fmt, const Args&... args) {
    if (log_store) (void)log_store->Insert("bbsctl", applog::kLevelInfo, Sprintf(fmt, args...));
  }
  // Standard output: text as it is, or the JSON value.
  void Print(const std::string& text) const;
  void PrintJson(const Json& value) const;
  // A confirmation: the text for people, the value for scripts.
  void Done(const std::string& text, const Json& value) const;
  // A listing: the table for people (empty_text when it has no rows), the
  // rows for scripts.
  void List(const Json& rows, const Table& table, const std::string& empty_text) const;
};

struct Command {
  std::string group;  // "users"
  std::string name;   // "approve"; empty for a command of one word ("who")
  std::string usage;  // arguments and flags, as shown by --help
  std::string summary;
  std::string details;  // more help text, may be empty
  std::vector<std::string> value_flags;
  std::vector<std::string> switch_flags;
  int min_args = 0;
  int max_args = 0;  // -1: any number
  std::function<Error(Env&, const Invocation&)> run;
  // The frame opens the database before run (and refuses when it is
  // missing); a command that works on the file itself opens it on its own.
  bool opens_database = true;
};

// The commands of each file.
void AddAccountCommands(std::vector<Command>& out);
void AddAccessCommands(std::vector<Command>& out);
void AddMonitorCommands(std::vector<Command>& out);
void AddBackupCommands(std::vector<Command>& out);

// Whether a registered daemon is running now (on this host).
bool ServiceRunning(const services::Row& r, std::int64_t now_ms);

// Runs the program; returns the exit status.
int Main(int argc, const char* const* argv);

// ---- output helpers ----

// An aligned table: a header line in upper case, then one line per row,
// columns separated by two spaces; the last column is not padded.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// Local time "2006-01-02 15:04:05" of Unix milliseconds; "-" for 0.
std::string LocalMillis(std::int64_t ms);
// Local time of a stored UTC TIMESTAMP text; the text itself when unreadable.
std::string LocalTimestamp(const std::string& utc);
// "5s", "3m", "2h", "4d" since the Unix ms time, for heartbeats and polls.
std::string Ago(std::int64_t ms, std::int64_t now_ms);
// A decimal level from 0 to 255.
Result<int> ParseLevel(std::string_view text);
// Text with control bytes escaped, for values that came from callers or peers.
std::string Printable(std::string_view text);

}  // namespace quorvalis::ctl
