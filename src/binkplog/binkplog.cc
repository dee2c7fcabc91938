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

std::string Store::DirFor(const std::string& database_path) {
  return PathJoin(PathDir(database_path), "binkp-sessions");
}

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
  if (Error err = MkdirAll(dir_, 0755); err.failed()) {
    return Errorf("binkplog: creating %s: %w", dir_, err);
  }
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  std::string path =
      PathJoin(dir_, Sprintf("%d-%s-%s.txt", nanos, direction, SanitizeForFileName(peer_address)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return Errorf("binkplog: creating %s: %w", path, Error::FromErrno(errno, "open " + path));
  return std::unique_ptr<Recorder>(new Recorder(*this, fd, path, std::string(direction),
                                                std::string(peer_address), std::string(peer_host)));
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::RecordFrame(std::string_view direction, std::string_view line) {
  auto now = store_.clock_.Now();
  std::string text = Sprintf("%s %-4s %s\n", FormatTime("%H:%M:%E3S", now, Zone::Local()),
                             ToUpper(direction), line);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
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
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return Errorf("binkplog: stat %s: %w", path_, Error::FromErrno(errno, "stat " + path_));
    }
    size = static_cast<std::int64_t>(st.st_size);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return Errorf("binkplog: close %s: %w", path_, Error::FromErrno(errno, "close " + path_));
    }
    direction = direction_;
    address = peer_address_;
    host = peer_host_;
  }
  auto id = store_.db_.Insert(
      "INSERT INTO binkp_sessions (direction, peer_address, peer_host, size_bytes, storage_path, "
      "outcome, detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
      direction, address, host, size, path_, std::string(outcome), std::string(detail));
  if (!id) return Errorf("binkplog: recording session: %w", id.error());
  (void)store_.Prune(store_.clock_.Now());
  return store_.ByID(*id);
}

Res<Entry> Store::ByID(std::int64_t id) {
  Entry e;
  Error err = db_.QueryRow(
      "SELECT id, direction, peer_address, peer_host, started_at, size_bytes, outcome, detail, "
      "storage_path FROM binkp_sessions WHERE id = ?",
      [&](const db::Row& r) {
        e.ID = r.Int(0);
        e.Direction = r.Text(1);
        e.PeerAddress = r.Text(2);
        e.PeerHost = r.Text(3);
        e.StartedAt = ParseTimestamp(r.Text(4)).value_or(Clock::TimePoint());
        e.SizeBytes = r.Int(5);
        e.Outcome = r.Text(6);
        e.Detail = r.Text(7);
        e.StoragePath = r.Text(8);
      },
      id);
  if (err.failed()) return Errorf("binkplog: entry %d: %w", id, err);
  return e;
}

Res<std::int64_t> Store::PruneOlderThan(Clock::TimePoint now, std::chrono::nanoseconds age,
                                        bool dry_run) {
  return db::PruneRowsWithFiles(db_, "binkplog", "binkp_sessions", "started_at", now, age, dry_run);
}

}  // namespace quorvalis::binkplog
