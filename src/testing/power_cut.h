// A power cut for SQLite databases in tests. While a PowerCut lives it is
// SQLite's default file layer: every database, write-ahead log and journal
// opened through it is tracked, and each sync of such a file records its
// content at that moment, which is what a disk holds after a power cut.
// A deleted file stays deleted. Cut() is the moment the power goes (later
// syncs and deletions are ignored); once the handles are closed, Restore()
// puts every tracked file back to that content (a file never synced comes
// back empty) and drops the shared-memory index, as the next start after the
// cut would find them.
//
// Thread-safety: one PowerCut at a time per process; the database may be
// used from any number of threads while it lives.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

struct sqlite3_vfs;

namespace quorvalis::testing {

class PowerCut {
 public:
  PowerCut();
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  void Cut();
  Error Restore();

  // Called by the file layer.
  void Opened(const std::string& name, bool main_db);
  void Synced(const std::string& name, std::string content);
  void Deleted(const std::string& name);

 private:
  std::mutex mu_;
  bool cut_ = false;
  // By path: the synced content, or none for a deleted file.
  std::map<std::string, std::optional<std::string>> files_;
  std::map<std::string, bool> main_dbs_;
};

}  // namespace quorvalis::testing
