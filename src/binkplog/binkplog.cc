/*
 * Writes each BinkP session to its own text file and, once the session is over, adds the database
 * row that describes it. Begin creates the file and hands out a Recorder, RecordFrame appends
 * stamped lines through a small buffer, and Finish flushes, closes, inserts the row and prunes old
 * ones. A Recorder keeps a reference to its Store, so the Store must outlive it.
 */
#include "binkplog/binkplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace quorvalis::binkplog {

template <class T>
using Res = ::quorvalis::Result<T>;

namespace {

// The binkp_sessions columns an Entry is read from, in ScanEntry's order.
constexpr std::string_view kEntryColumns =
    "id, direction, peer_address, peer_host, started_at, size_bytes, outcome, detail, "
    "storage_path";

// The arguments must stay in the order of kEntryColumns, since Scan matches them to the columns by
// position.
Error ScanEntry(const db::Row& r, Entry& e) {
  return r.Scan(e.ID, e.Direction, e.PeerAddress, e.PeerHost, db::LenientTime{e.StartedAt},
                e.SizeBytes, e.Outcome, e.Detail, e.StoragePath);
}

}  // namespace

std::string Store::DirFor(const std::string& database_path) {
  return PathJoin(PathDir(database_path), "binkp-sessions");
}

// Drops bytes outside the allowed set instead of replacing them, so "2:5020/1.7@fidonet" becomes
// "2:50201.7@fidonet". With '/' gone the result cannot add a path component. The cut to 64 bytes
// comes after the filtering, and an address with nothing left becomes "unknown".
std::string SanitizeForFileName(std::string_view address) {
  std::string out;
  for (char c : address) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == ':' || c == '@';
    if (keep) out.push_back(c);
  }
  if (out.size() > 64) out.resize(64);
  if (out.empty()) return "unknown";
  return out;
}

Res<std::unique_ptr<Recorder>> Store::Begin(std::string_view direction,
                                            std::string_view peer_address,
                                            std::string_view peer_host) {
  db::RowFile f =
      TRY(CreateFile(Sprintf("%s-%s.txt", direction, SanitizeForFileName(peer_address))));
  // Only the file name uses the sanitized address; the recorder keeps the original for the row. No
  // row exists until Finish.
  return std::unique_ptr<Recorder>(new Recorder(*this, f.fd, f.path, std::string(direction),
                                                std::string(peer_address), std::string(peer_host)));
}

// A recorder dropped without Finish still writes its held lines, but leaves no row. The lock is
// not taken here, so no other thread may still be using the object.
Recorder::~Recorder() {
  if (fd_ >= 0) {
    FlushLocked();
    ::close(fd_);
  }
}

// Loops because write may accept only part of the buffer. On an error other than EINTR the
// remainder is discarded, so a failing disk cannot make pending_ grow.
void Recorder::FlushLocked() {
  size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  pending_.clear();
}

void Recorder::RecordFrame(std::string_view direction, std::string_view line) {
  auto now = store_.clock_.Now();
  std::string text = Sprintf("%s %-4s %s\n", FormatTime("%H:%M:%E3S", now, Zone::Local()),
                             ToUpper(direction), line);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  pending_ += text;
  // Data lines of a large file are written a few kilobytes at a time rather
  // than a write each; any other line goes out at once, with those before it.
  if (!line.starts_with("DATA ") || pending_.size() >= kPendingBytes) FlushLocked();
}

void Recorder::SetPeerAddress(std::string_view address) {
  std::lock_guard lock(mu_);
  peer_address_ = std::string(address);
}

Res<Entry> Recorder::Finish(std::string_view outcome, std::string_view detail) {
  std::string direction, address, host;
  std::int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Errorf("binkplog: close %s: %w", path_, Error(ErrClosed));
    FlushLocked();
    // A failed close returns here, before any row is inserted.
    size = TRY(db::CloseRowFile("binkplog", fd_, path_));
    direction = direction_;
    address = peer_address_;
    host = peer_host_;
  }
  // Runs after mu_ is released, on copies of the fields, so the database work does not hold up
  // other users of the lock. started_at is not in the column list; the table supplies it.
  auto id = store_.db_.Insert(
      "INSERT INTO binkp_sessions (direction, peer_address, peer_host, size_bytes, storage_path, "
      "outcome, detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
      direction, address, host, size, path_, std::string(outcome), std::string(detail));
  if (!id) return Errorf("binkplog: recording session: %w", id.error());
  (void)store_.Prune(store_.clock_.Now());
  // Reads the row back so that the caller also gets the values the database filled in. A pruning
  // failure does not affect the result.
  return store_.ByID(*id);
}

Res<Entry> Store::ByID(std::int64_t id) {
  Entry e;
  Error err = db_.QueryRow(
      Sprintf("SELECT %s FROM binkp_sessions WHERE id = ?", kEntryColumns),
      [&](const db::Row& r) { return ScanEntry(r, e); }, id);
  if (err.failed()) return Errorf("binkplog: entry %d: %w", id, err);
  return e;
}

Res<std::vector<Entry>> Store::List(std::int64_t limit) {
  std::vector<Entry> out;
  Error err = db_.Query(
      Sprintf("SELECT %s FROM binkp_sessions ORDER BY id DESC LIMIT ?", kEntryColumns),
      [&](const db::Row& r) { return ScanEntry(r, out.emplace_back()); }, limit);
  if (err.failed()) return Errorf("binkplog: list: %w", err);
  return out;
}

}  // namespace quorvalis::binkplog
