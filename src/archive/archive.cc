#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (Error err = MkdirAll(dir_, 0755); err.failed()) {
    return Errorf("archive: creating %s: %w", dir_, err);
  }
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  std::string path = PathJoin(dir_, Sprintf("%d-%s", nanos, sanitizeFilename(received_name)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Errorf("archive: creating %s: %w", path, Error::FromErrno(errno, "open " + path));
  }
  return std::unique_ptr<Capture>(new Capture(*this, fd, path, std::string(received_name),
                                              std::string(link_address), std::string(link_host)));
}

Capture::~Capture() {
  if (fd_ >= 0) ::close(fd_);
}

void Capture::Write(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Res<Entry> Capture::Finish(std::string_view outcome, std::string_view detail) {
  if (fd_ < 0) return Errorf("archive: close %s: %w", path_, Error(ErrClosed));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return Errorf("archive: stat %s: %w", path_, Error::FromErrno(errno, "stat " + path_));
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    return Errorf("archive: close %s: %w", path_, Error::FromErrno(errno, "close " + path_));
  }
  auto id = store_.db_.Insert(
      "INSERT INTO inbound_archive (filename, uplink_address, uplink_host, size_bytes, "
      "received_at, storage_path, outcome, detail) "
      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?)",
      name_, address_, host_, static_cast<std::int64_t>(st.st_size), path_, std::string(outcome),
      std::string(detail));
  if (!id) return Errorf("archive: recording %s: %w", name_, id.error());
  (void)store_.PruneOlderThan(store_.clock_.Now(), store_.Retention(), false);
  return store_.ByID(*id);
}

Res<Entry> Store::ByID(std::int64_t id) {
  Entry e;
  Error err = db_.QueryRow(
      "SELECT id, filename, uplink_address, uplink_host, size_bytes, received_at, outcome, "
      "detail, storage_path FROM inbound_archive WHERE id = ?",
      [&](const db::Row& r) {
        e.ID = r.Int(0);
        e.Filename = r.Text(1);
        e.UplinkAddress = r.Text(2);
        e.UplinkHost = r.Text(3);
        e.SizeBytes = r.Int(4);
        e.ReceivedAt = ParseTimestamp(r.Text(5)).value_or(Clock::TimePoint());
        e.Outcome = r.Text(6);
        e.Detail = r.Text(7);
        e.StoragePath = r.Text(8);
      },
      id);
  if (err.failed()) return Errorf("archive: entry %d: %w", id, err);
  return e;
}

Res<std::int64_t> Store::PruneOlderThan(Clock::TimePoint now, std::chrono::nanoseconds age,
                                        bool dry_run) {
  return db::PruneRowsWithFiles(db_, "archive", "inbound_archive", "received_at", now, age, dry_run);
}

}  // namespace quorvalis::archive
