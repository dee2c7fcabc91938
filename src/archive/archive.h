// The inbound archive: a raw copy of every file received from a known link,
// kept a few days whatever became of it, with one inbound_archive row per file
// naming the outcome. The copy doubles as the receiving spool: it is written
// while the file arrives, made durable together with its inbound_spool row
// (Keep) before the peer is told it arrived, and listed there until its
// handling is finished, so a restart or a power cut can finish what was
// interrupted. A copy whose handling failed or was cut short too often is
// moved aside into "bad/" (MoveAside) so it cannot stop the mailer again.
//
// Thread-safety: a Store may be shared between sessions; a Capture belongs to
// the thread handling its file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "db/db.h"
#include "db/file_rows.h"

namespace quorvalis::archive {

// How long a store keeps entries unless the maintenance settings say
// otherwise.
inline constexpr std::chrono::nanoseconds RetentionPeriod = std::chrono::hours(120);
// Finish prunes at most this often: a session receiving thousands of small
// files should not look for old entries after each one. The nightly
// maintenance prunes as well.
inline constexpr std::chrono::nanoseconds kPruneInterval = std::chrono::minutes(1);

struct Entry {
  std::int64_t ID = 0;
  std::string Filename;
  std::string UplinkAddress;
  std::string UplinkHost;
  std::int64_t SizeBytes = 0;
  Clock::TimePoint ReceivedAt;
  std::string Outcome;  // "ok", "skipped" or "error"
  std::string Detail;
  std::string StoragePath;
};

// A file kept safe but not yet handled (a row of inbound_spool).
struct Spooled {
  std::int64_t ID = 0;
  std::string Filename;
  std::string UplinkAddress;
  std::string UplinkHost;
  std::string StoragePath;
  std::int64_t Attempts = 0;  // handlings begun (NoteAttempt), finished or not
};

// The folder inside the archive directory for copies given up on.
inline constexpr std::string_view kBadDir = "bad";

class Capture;

class Store : public db::RowFileStore {
 public:
  Store(db::Database& db, std::string dir, const Clock& clock = SystemClock(),
        std::chrono::nanoseconds retention = RetentionPeriod)
      : RowFileStore({"archive", "inbound_archive", "received_at"}, db, std::move(dir), clock,
                     RetentionPeriod, retention) {}

  // "inbound-archive" next to the database file.
  static std::string DirFor(const std::string& database_path);

  quorvalis::Result<std::unique_ptr<Capture>> Begin(std::string_view link_address,
                                                    std::string_view link_host,
                                                    std::string_view received_name);
  quorvalis::Result<Entry> ByID(std::int64_t id);
  // Files kept by Keep whose Finish never happened, oldest first.
  quorvalis::Result<std::vector<Spooled>> Unfinished();
  // A capture for finishing a kept file after a restart.
  std::unique_ptr<Capture> Resume(const Spooled& s);
  // Counts one more handling of a kept file, before it begins: one that is
  // cut short (the process killed mid-way) has then counted too. The count
  // is committed before the handling writes anything, so no later state can
  // survive a crash without it.
  Error NoteAttempt(std::int64_t spool_id);
  // Gives up on a kept file: moves the copy into kBadDir and records it as
  // an entry with outcome "error" and detail, taking it off the unfinished
  // list. Returns the copy's new path.
  quorvalis::Result<std::string> MoveAside(const Spooled& s, std::string_view detail);
  // Deletes copies that no row names: files cut short when the process died
  // while they arrived. Keep commits the row durably before the peer is told
  // a file arrived, so such a copy was never confirmed and the peer sends it
  // again. Only safe while no capture is open; returns how many went.
  quorvalis::Result<std::int64_t> RemoveStrays();

 private:
  friend class Capture;
  // A kept copy waiting for its row: what goes into inbound_spool, and what
  // came of it.
  struct PendingKeep {
    std::string_view name, address, host, path;
    std::int64_t id = 0;
    Error err;
  };
  // Makes the directory's entries durable, then inserts the row in a
  // transaction that is on disk when this returns (the connection otherwise
  // commits without waiting for the disk). Callers that arrive while one
  // such commit runs share the next one, so files kept at the same time
  // cost one directory sync and one log sync.
  Error CommitKept(PendingKeep& keep);
  // One shared commit: the directory sync and every row of batch.
  Error CommitBatch(const std::vector<PendingKeep*>& batch);
  // Prunes by the retention unless that was done less than kPruneInterval ago.
  void MaybePrune();

  std::atomic<bool> pruned_{false};
  std::atomic<std::int64_t> last_prune_nanos_{0};  // by clock_, once pruned_

  std::mutex sync_mu_;  // guards the sync_ fields
  std::condition_variable sync_cv_;
  std::vector<PendingKeep*> sync_queue_;  // waiting for the next commit
  std::uint64_t sync_queued_ = 0;         // keeps queued, counting from 1
  std::uint64_t sync_done_ = 0;           // keeps up to this one are committed
  bool sync_running_ = false;
};

// One file being received: bytes go into the copy through Write; Finish
// records the row exactly once.
class Capture {
 public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // A failed write is remembered (Keep reports it) and the copy stays short.
  void Write(std::string_view data);
  // Syncs the copy and its directory to disk and lists it as unfinished,
  // with the row on disk too when this returns; fails when any write or sync
  // failed. Returns the spool id. Captures kept from several threads at once
  // share their syncs.
  quorvalis::Result<std::int64_t> Keep();
  // Records the outcome (and, for a kept copy, takes it off the unfinished
  // list in the same transaction).
  quorvalis::Result<Entry> Finish(std::string_view outcome, std::string_view detail);
  const std::string& path() const { return path_; }
  std::int64_t spool_id() const { return spool_id_; }

 private:
  friend class Store;
  Capture(Store& store, int fd, std::string path, std::string name, std::string address,
          std::string host)
      : store_(store),
        fd_(fd),
        path_(std::move(path)),
        name_(std::move(name)),
        address_(std::move(address)),
        host_(std::move(host)) {}
  static constexpr std::int64_t kWritebackChunk = 8 << 20;
  Store& store_;
  int fd_;
  Error write_err_;
  std::int64_t written_ = 0;       // bytes in the copy
  std::int64_t written_back_ = 0;  // of which writing out has been started
  std::int64_t spool_id_ = 0;
  std::string path_;
  std::string name_;
  std::string address_;
  std::string host_;
};

// The last path element with NUL, slash and backslash removed; "file" when
// nothing is left.
std::string sanitizeFilename(std::string_view name);

}  // namespace quorvalis::archive
