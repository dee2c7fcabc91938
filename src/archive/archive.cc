#include "archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::archive {

template <class T>
using Res = ::quorvalis::Result<T>;

std::string Store::DirFor(const std::string& database_path) {
  return PathJoin(PathDir(database_path), "inbound-archive");
}

std::string sanitizeFilename(std::string_view name) {
  // The last element as a path's base name: trailing slashes do not count.
  std::string_view base = name;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base = base.substr(slash + 1);
  }
  if (name.empty()) base = ".";
  // NUL, slash and backslash are single bytes that never occur inside a UTF-8
  // sequence, so dropping them byte by byte keeps every other character whole.
  std::string out;
  for (char c : base) {
    if (c == '\0' || c == '/' || c == '\\') continue;
    out.push_back(c);
  }
  if (out.empty()) return "file";
  return out;
}

Res<std::unique_ptr<Capture>> Store::Begin(std::string_view link_address,
                                           std::string_view link_host,
                                           std::string_view received_name) {
  db::RowFile f = TRY(CreateFile(sanitizeFilename(received_name)));
  return std::unique_ptr<Capture>(new Capture(*this, f.fd, f.path, std::string(received_name),
                                              std::string(link_address), std::string(link_host)));
}

Capture::~Capture() {
  if (fd_ >= 0) ::close(fd_);
}

void Capture::Write(std::string_view data) {
  while (fd_ >= 0 && write_err_.ok() && !data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_err_ = n < 0 ? Error::FromErrno(errno, "write " + path_)
                         : Error::New("write " + path_ + ": short write");
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  // Starts writing a large file out while it still arrives, so that Keep's
  // sync has little left to wait for. Keep reports any failure.
  if (fd_ >= 0 && written_ - written_back_ >= kWritebackChunk) {
    (void)::sync_file_range(fd_, written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
}

Error Store::CommitKept(PendingKeep& keep) {
  std::unique_lock lock(sync_mu_);
  sync_queue_.push_back(&keep);
  const std::uint64_t mine = ++sync_queued_;
  while (sync_done_ < mine) {
    if (sync_running_) {
      sync_cv_.wait(lock);
      continue;
    }
    // Lead a commit of everything queued so far, this keep included.
    sync_running_ = true;
    std::vector<PendingKeep*> batch;
    batch.swap(sync_queue_);
    const std::uint64_t upto = sync_queued_;
    lock.unlock();
    Error err = CommitBatch(batch);
    lock.lock();
    // The waiting callers read their results only after sync_done_ moves.
    for (PendingKeep* k : batch) {
      if (err.failed()) k->err = err;
    }
    sync_running_ = false;
    sync_done_ = upto;
    sync_cv_.notify_all();
  }
  return keep.err;
}

Error Store::CommitBatch(const std::vector<PendingKeep*>& batch) {
  // The new names must survive too, not only the bytes.
  int fd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + dir());
  Error synced;
  if (::fsync(fd) != 0) synced = Error::FromErrno(errno, "fsync " + dir());
  ::close(fd);
  if (synced.failed()) return synced;
  // A row lost to a power cut after the peer was told the file arrived
  // would lose the file: the next start takes a copy without a row for one
  // cut short, never confirmed. So these rows wait for the disk (synchronous
  // FULL syncs the log at commit; the setting may not change inside a
  // transaction, hence the lock held around both).
  return db_.With([&](db::Tx& tx) -> Error {
    TRY(tx.Exec("PRAGMA synchronous = FULL"));
    Error err = db_.Transaction([&](db::Tx& t) -> Error {
      for (PendingKeep* k : batch) {
        k->id = TRY(t.Insert(
            "INSERT INTO inbound_spool (filename, uplink_address, uplink_host, storage_path) "
            "VALUES (?, ?, ?, ?)",
            std::string(k->name), std::string(k->address), std::string(k->host),
            std::string(k->path)));
      }
      return {};
    });
    Error back = tx.Exec("PRAGMA synchronous = NORMAL");
    return err.failed() ? err : back;
  });
}

Res<std::int64_t> Capture::Keep() {
  if (fd_ < 0) return Errorf("archive: keeping %s: %w", path_, Error(ErrClosed));
  if (write_err_.failed()) return Errorf("archive: keeping %s: %w", path_, write_err_);
  // The bytes and the size: the rest of the inode's times do not matter.
  if (::fdatasync(fd_) != 0) {
    return Errorf("archive: keeping %s: %w", path_, Error::FromErrno(errno, "fdatasync " + path_));
  }
  Store::PendingKeep keep;
  keep.name = name_;
  keep.address = address_;
  keep.host = host_;
  keep.path = path_;
  if (Error err = store_.CommitKept(keep); err.failed()) {
    return Errorf("archive: keeping %s: %w", name_, err);
  }
  spool_id_ = keep.id;
  return keep.id;
}

Res<Entry> Capture::Finish(std::string_view outcome, std::string_view detail) {
  std::int64_t size = 0;
  if (fd_ >= 0) {
    size = TRY(db::CloseRowFile("archive", fd_, path_));
  } else if (spool_id_ == 0) {
    // Only a resumed capture has no open file; any other was finished already.
    return Errorf("archive: close %s: %w", path_, Error(ErrClosed));
  } else if (struct stat st{}; ::stat(path_.c_str(), &st) == 0) {
    size = static_cast<std::int64_t>(st.st_size);
  } else if (errno != ENOENT) {
    // A copy removed by hand is recorded as empty rather than retried forever.
    return Errorf("archive: stat %s: %w", path_, Error::FromErrno(errno, "stat " + path_));
  }
  std::int64_t id = 0;
  Error err = store_.db_.Transaction([&](db::Tx& tx) -> Error {
    id = TRY(
        tx.Insert("INSERT INTO inbound_archive (filename, uplink_address, uplink_host, size_bytes, "
                  "received_at, storage_path, outcome, detail) "
                  "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?)",
                  name_, address_, host_, size, path_, std::string(outcome), std::string(detail)));
    if (spool_id_ != 0) TRY(tx.Run("DELETE FROM inbound_spool WHERE id = ?", spool_id_));
    return {};
  });
  if (err.failed()) return Errorf("archive: recording %s: %w", name_, err);
  spool_id_ = 0;
  store_.MaybePrune();
  return store_.ByID(id);
}

void Store::MaybePrune() {
  const Clock::TimePoint now = clock_.Now();
  const std::int64_t now_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t last = last_prune_nanos_.load();
  // A clock set back counts as time enough.
  const std::int64_t since = now_nanos - last;
  if (pruned_.load() && since >= 0 && since < kPruneInterval.count()) return;
  // One of the sessions finishing at the same moment prunes.
  if (!last_prune_nanos_.compare_exchange_strong(last, now_nanos)) return;
  pruned_.store(true);
  (void)PruneOlderThan(now, Retention(), false);
}

Res<std::vector<Spooled>> Store::Unfinished() {
  std::vector<Spooled> out;
  Error err = db_.Query(
      "SELECT id, filename, uplink_address, uplink_host, storage_path, attempts "
      "FROM inbound_spool ORDER BY id",
      [&](const db::Row& r) {
        Spooled& s = out.emplace_back();
        return r.Scan(s.ID, s.Filename, s.UplinkAddress, s.UplinkHost, s.StoragePath, s.Attempts);
      });
  if (err.failed()) return Errorf("archive: listing unfinished files: %w", err);
  return out;
}

Error Store::NoteAttempt(std::int64_t spool_id) {
  // An ordinary commit is enough: the log keeps commits in order, so a crash
  // that loses this count loses everything the attempt did after it too.
  auto n = db_.Run("UPDATE inbound_spool SET attempts = attempts + 1 WHERE id = ?", spool_id);
  if (!n) return Errorf("archive: counting an attempt at spooled file %d: %w", spool_id, n.error());
  return {};
}

Res<std::string> Store::MoveAside(const Spooled& s, std::string_view detail) {
  const std::string bad_dir = PathJoin(dir(), kBadDir);
  if (Error err = MkdirAll(bad_dir, 0755); err.failed()) {
    return Errorf("archive: creating %s: %w", bad_dir, err);
  }
  const std::string to = PathJoin(bad_dir, PathBase(s.StoragePath));
  // Moved first, recorded second: a crash in between finds the copy already
  // in bad/ at the next try. A copy that is gone (removed by hand) is
  // recorded all the same, as Finish does.
  if (::rename(s.StoragePath.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return Errorf("archive: moving %s aside: %w", s.StoragePath,
                  Error::FromErrno(errno, "rename " + s.StoragePath));
  }
  struct stat st {};
  std::int64_t size = ::stat(to.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    TRY(
        tx.Run("INSERT INTO inbound_archive (filename, uplink_address, uplink_host, size_bytes, "
               "received_at, storage_path, outcome, detail) "
               "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, 'error', ?)",
               s.Filename, s.UplinkAddress, s.UplinkHost, size, to, std::string(detail)));
    TRY(tx.Run("DELETE FROM inbound_spool WHERE id = ?", s.ID));
    return {};
  });
  if (err.failed()) return Errorf("archive: recording %s: %w", s.Filename, err);
  return to;
}

Res<std::int64_t> Store::RemoveStrays() {
  std::set<std::string> listed;
  Error err = db_.Query(
      "SELECT storage_path FROM inbound_archive UNION SELECT storage_path FROM inbound_spool",
      [&](const db::Row& r) { listed.insert(r.Text(0)); });
  if (err.failed()) return Errorf("archive: listing copies: %w", err);
  DIR* d = ::opendir(dir().c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::int64_t{0};
    return Errorf("archive: reading %s: %w", dir(), Error::FromErrno(errno, "opendir " + dir()));
  }
  std::vector<std::string> strays;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = PathJoin(dir(), name);
    // Copies are plain files; bad/ and anything else a sysop made stay.
    if (listed.count(path) == 0 && !IsDirectory(path)) strays.push_back(path);
  }
  ::closedir(d);
  std::int64_t removed = 0;
  for (const auto& path : strays) {
    if (Error rm = RemoveFile(path); rm.failed() && !Is(rm, ErrNotExist)) {
      return Errorf("archive: removing %s: %w", path, rm);
    }
    removed++;
  }
  return removed;
}

std::unique_ptr<Capture> Store::Resume(const Spooled& s) {
  std::unique_ptr<Capture> c(
      new Capture(*this, -1, s.StoragePath, s.Filename, s.UplinkAddress, s.UplinkHost));
  c->spool_id_ = s.ID;
  return c;
}

Res<Entry> Store::ByID(std::int64_t id) {
  Entry e;
  Error err = db_.QueryRow(
      "SELECT id, filename, uplink_address, uplink_host, size_bytes, received_at, outcome, "
      "detail, storage_path FROM inbound_archive WHERE id = ?",
      [&](const db::Row& r) {
        return r.Scan(e.ID, e.Filename, e.UplinkAddress, e.UplinkHost, e.SizeBytes,
                      db::LenientTime{e.ReceivedAt}, e.Outcome, e.Detail, e.StoragePath);
      },
      id);
  if (err.failed()) return Errorf("archive: entry %d: %w", id, err);
  return e;
}

}  // namespace quorvalis::archive
