// The FTN nodelists: the newest nodelist file (plain or zipped, with a day
// number extension such as NODELIST.123 or NODELIST.Z23) in each network's
// file areas is parsed and replaces that network's rows in nodelist_entries,
// one row per listed system, so that systems can be looked up by address.
// A list is read line by line straight into the database, never whole into
// memory, and a zipped one is inflated within kMaxUnzipped.
//
// Thread-safety: the functions use only the shared database handle; run one
// Sync at a time per process (the mailer's worker does).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/applog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "db/db.h"
#include "mail/io.h"

namespace quorvalis::nodelist {

// One listed system.
struct Entry {
  std::string Network;
  std::int64_t Zone = 0;
  std::int64_t Net = 0;
  std::int64_t Node = 0;
  std::string Keyword;  // as written: Zone, Region, Host, Hub, Pvt, Hold, Down or empty
  std::string Name;     // UTF-8
  std::string Location;
  std::string Sysop;
  std::string Flags;  // fields 8 onward joined with ","

  bool operator==(const Entry&) const = default;
};

// The last import of a network.
struct Import {
  std::string Network;
  std::string Filename;
  Clock::TimePoint ImportedAt;
  std::int64_t Entries = 0;
};

// The newest nodelist file of a network.
struct Candidate {
  std::string Network;
  std::string Filename;
  std::string Path;
};

// Lines longer than this end the parse with an error.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// The largest nodelist taken from inside a zip archive.
inline constexpr std::int64_t kMaxUnzipped = 64 * 1024 * 1024;
// How often the mailer's worker looks for new nodelists.
inline constexpr auto kSyncEvery = std::chrono::seconds(600);

// Whether name looks like a nodelist file: letters, digits, "_" and "-", a
// dot, then three digits or "z" and two digits (any letter case).
bool IsNodelistName(std::string_view name);

// Takes the entries of a list one at a time; an error ends the reading.
using EntrySink = std::function<Error(Entry)>;

// Parses nodelist text from in, a line at a time; lines that are not a
// usable entry are skipped.
Error Parse(std::string_view network, mail::ByteReader& in, const EntrySink& sink);
// The same over text in memory, collecting the entries.
Result<std::vector<Entry>> Parse(std::string_view network, std::string_view text);
// Reads a plain or zipped nodelist; display_name names it in errors.
Error ReadFile(std::string_view network, std::string_view display_name, const std::string& path,
               const EntrySink& sink);
// The same, collecting the entries.
Result<std::vector<Entry>> ReadFile(std::string_view network, std::string_view display_name,
                                    const std::string& path);
// Replaces every row of the network and its import record, all or nothing.
Error Replace(db::Database& db, std::string_view network, std::string_view filename,
              const std::vector<Entry>& entries, const Clock& clock = SystemClock());
// Every import record, by network.
Result<std::vector<Import>> Imports(db::Database& db);
// The newest nodelist file of each network that has one.
Result<std::vector<Candidate>> Candidates(db::Database& db);
// Imports each network's candidate unless it is the file imported last time
// (force: import anyway), reading it straight into the network's rows in one
// transaction. Returns the number of networks imported; a database failure
// ends it early with that count. A list that cannot be read, or has no
// entries, leaves the network's rows as they were.
std::pair<int, Error> Sync(db::Database& db, bool force, applog::Logger& log,
                           const Clock& clock = SystemClock());
// Sync (not forced) now and every kSyncEvery until ctx ends; failures are
// logged.
void SyncLoop(const Context& ctx, db::Database& db, applog::Logger& log);

}  // namespace quorvalis::nodelist
