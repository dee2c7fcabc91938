// BinkP session transcripts: one text file per session (one line per frame,
// passwords already hidden by the frame renderer) and one binkp_sessions row
// that points at it and records the outcome; old ones are pruned.
//
// Thread-safety: a Store may be shared; a Recorder is written by the session's
// threads under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "db/db.h"
#include "db/file_rows.h"

namespace quorvalis::binkplog {

// How long a store keeps transcripts unless the maintenance settings say
// otherwise.
inline constexpr std::chrono::nanoseconds RetentionPeriod = std::chrono::hours(5 * 24);

struct Entry {
  std::int64_t ID = 0;
  std::string Direction;
  std::string PeerAddress;
  std::string PeerHost;
  Clock::TimePoint StartedAt;
  std::int64_t SizeBytes = 0;
  std::string Outcome;
  std::string Detail;
  std::string StoragePath;
};

class Recorder;

class Store : public db::RowFileStore {
 public:
  // clock stamps file names and transcript lines.
  Store(db::Database& db, std::string dir, const Clock& clock = SystemClock(),
        std::chrono::nanoseconds retention = RetentionPeriod)
      : RowFileStore({"binkplog", "binkp_sessions", "started_at"}, db, std::move(dir), clock,
                     RetentionPeriod, retention) {}

  // The transcript directory the mailer uses: "binkp-sessions" next to the
  // database file.
  static std::string DirFor(const std::string& database_path);

  // Starts a transcript; direction is "outbound" or "inbound".
  quorvalis::Result<std::unique_ptr<Recorder>> Begin(std::string_view direction,
                                                     std::string_view peer_address,
                                                     std::string_view peer_host);
  quorvalis::Result<Entry> ByID(std::int64_t id);
  // The newest rows first, at most limit (the command line's listing).
  quorvalis::Result<std::vector<Entry>> List(std::int64_t limit);

 private:
  friend class Recorder;
};

class Recorder final : public binkp::SessionRecorder {
 public:
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends one line; write failures are ignored (the session goes on).
  void RecordFrame(std::string_view direction, std::string_view line) override;
  void SetPeerAddress(std::string_view address);
  // Closes the transcript and records its row; outcome "ok" or "error".
  quorvalis::Result<Entry> Finish(std::string_view outcome, std::string_view detail);

  const std::string& path() const { return path_; }

 private:
  friend class Store;
  Recorder(Store& store, int fd, std::string path, std::string direction, std::string peer_address,
           std::string peer_host)
      : store_(store),
        fd_(fd),
        path_(std::move(path)),
        direction_(std::move(direction)),
        peer_address_(std::move(peer_address)),
        peer_host_(std::move(peer_host)) {}

  // Writes out the lines held back (mu_ held).
  void FlushLocked();

  // Data lines held back until this many bytes wait.
  static constexpr size_t kPendingBytes = 4096;

  Store& store_;
  std::mutex mu_;
  int fd_;
  std::string pending_;  // lines not yet written
  std::string path_;
  std::string direction_;
  std::string peer_address_;
  std::string peer_host_;
};

// The peer address as it may appear in a file name.
std::string SanitizeForFileName(std::string_view address);

}  // namespace quorvalis::binkplog
