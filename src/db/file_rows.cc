#include "db/file_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::db {

Result<RowFile> CreateRowFile(std::string_view prefix, const std::string& dir,
                              std::chrono::system_clock::time_point now, std::string_view name) {
  if (Error err = MkdirAll(dir, 0755); err.failed()) {
    return Errorf("%s: creating %s: %w", prefix, dir, err);
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  RowFile f;
  f.path = PathJoin(dir, Sprintf("%d-%s", nanos, name));
  f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) {
    return Errorf("%s: creating %s: %w", prefix, f.path, Error::FromErrno(errno, "open " + f.path));
  }
  return f;
}

Result<std::int64_t> CloseRowFile(std::string_view prefix, int& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Errorf("%s: stat %s: %w", prefix, path, Error::FromErrno(errno, "stat " + path));
  }
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) {
    return Errorf("%s: close %s: %w", prefix, path, Error::FromErrno(errno, "close " + path));
  }
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::int64_t> PruneRowsWithFiles(Database& db, std::string_view prefix,
                                        std::string_view table, std::string_view time_column,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::nanoseconds age, bool dry_run) {
  // Stored times are whole seconds, so "older than now - age" is "before the
  // next whole second at or after it"; as text that is a range on the time
  // column's index instead of a walk over every row.
  const std::string cutoff = FormatTimestamp(std::chrono::ceil<std::chrono::seconds>(
      now - std::chrono::duration_cast<std::chrono::system_clock::duration>(age)));
  struct Victim {
    std::int64_t id;
    std::string path;
  };
  std::vector<Victim> victims;
  Error err = db.Query(
      Sprintf("SELECT id, storage_path FROM %s WHERE %s < ? ORDER BY %s", table, time_column,
              time_column),
      [&](const Row& r) {
        victims.push_back({r.Int(0), r.Text(1)});
      },
      cutoff);
  if (err.failed()) return Errorf("%s: finding entries to prune: %w", prefix, err);
  if (dry_run) return static_cast<std::int64_t>(victims.size());
  const std::string del_sql = Sprintf("DELETE FROM %s WHERE id = ?", table);
  for (const auto& v : victims) {
    // Row first: a crash in between leaves a stray file, never a row that
    // points at nothing.
    auto del = db.Run(del_sql, v.id);
    if (!del) return Errorf("%s: pruning entry %d: %w", prefix, v.id, del.error());
    if (Error rm = RemoveFile(v.path); rm.failed() && !Is(rm, ErrNotExist)) {
      return Errorf("%s: removing pruned file %s: %w", prefix, v.path, rm);
    }
  }
  return static_cast<std::int64_t>(victims.size());
}

}  // namespace quorvalis::db
