// The file library: file areas, the files in them (a row in `files` plus the
// bytes under the files directory, one sub-directory per area tag), which
// files each caller has opened, download counts, and the operations the
// mailer needs for file echoes (pending areas, received files, replaces
// lists, SEEN-BY bookkeeping).
//
//   file::Store files(*db, cfg.bbs.files_dir);
//   auto f = files.UploadFile(area_id, user_id, "GAME.ZIP", "", in);
//   if (!f && Is(f.error(), file::ErrDuplicateFilename)) { ... skipped ... }
//
// A file of area A named N lives at PathJoin(files_dir, A.Tag, N). A tag or a
// name that would leave files_dir is refused before anything is touched, and
// the destination is created exclusively, so two sessions storing the same
// name never overwrite each other's bytes.
//
// Thread-safety: a Store may be shared by any number of threads; it holds no
// state besides the database handle and the directory name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "db/db.h"

namespace quorvalis::file {

inline constexpr ErrorKind ErrTagTaken{"file: area tag already taken"};
inline constexpr ErrorKind ErrAreaNotFound{"file: area not found"};
inline constexpr ErrorKind ErrDuplicateFilename{
    "file: a file with that name already exists in this area"};
inline constexpr ErrorKind ErrFileNotFound{"file: file not found"};
// A tag or file name that cannot be used as one path element below the files
// directory ("", ".", "..", or containing a slash or a NUL byte).
inline constexpr ErrorKind ErrUnsafeName{"file: unsafe name"};

// Whether a tag or file name can be used as exactly one path element below
// the files directory (see ErrUnsafeName).
bool SafePathElement(std::string_view s);
// Everything after the last slash.
std::string LastElement(std::string_view name);

using TimePoint = std::chrono::system_clock::time_point;

struct Area {
  std::int64_t ID = 0;
  std::string Tag;
  std::string Name;
  std::string Description;
  std::string Network;  // empty for a local area
  int MinSLDownload = 0;
  int MinSLUpload = 0;
  int SortOrder = 0;
  TimePoint CreatedAt;
  bool Pending = false;
  int KeepDays = 0;

  bool CanDownload(int level) const { return level >= MinSLDownload; }
  bool CanUpload(int level) const { return level >= MinSLUpload; }
};

struct AreaWithStats : Area {
  std::int64_t Total = 0;
  std::int64_t New = 0;
  std::int64_t Yours = 0;
};

struct File {
  std::int64_t ID = 0;
  std::int64_t AreaID = 0;
  std::string Filename;
  std::string Description;
  std::int64_t SizeBytes = 0;
  std::string StoragePath;
  std::optional<std::int64_t> UploadedBy;
  // The uploader's current user name, or the origin name of a received file.
  std::string UploadedByName;
  TimePoint UploadedAt;
  std::int64_t DownloadCount = 0;
  std::string SeenBy;
  std::vector<std::string> Replaces;
};

// The eleven `file_areas` columns in the order queryAreas reads them, for
// callers that select areas with their own filter.
inline constexpr std::string_view kAreaColumns =
    "file_areas.id, file_areas.tag, file_areas.name, file_areas.description, "
    "file_areas.network, file_areas.min_sl_download, file_areas.min_sl_upload, "
    "file_areas.sort_order, file_areas.created_at, file_areas.pending, file_areas.keep_days";

class Store {
 public:
  Store(db::Database& db, std::string files_dir);

  const std::string& files_dir() const { return files_dir_; }
  db::Database& database() { return db_; }

  // Areas.
  Result<Area> CreateArea(const std::string& tag, const std::string& name,
                          const std::string& description, const std::string& network,
                          int min_sl_download, int min_sl_upload);
  Result<Area> AreaByID(std::int64_t id);
  // The tag comparison ignores letter case.
  Result<Area> AreaByTag(const std::string& tag);
  // Every area that is not pending, by network, sort order and name.
  Result<std::vector<Area>> AllAreas();
  // Every area, pending ones included (the sysop's listing).
  Result<std::vector<Area>> AreasForSysop();
  // Clears the pending flag; ErrAreaNotFound when there is no such area.
  Error Approve(std::int64_t area_id);
  // The areas a caller of this level may see, with the caller's counts.
  Result<std::vector<AreaWithStats>> ListAreaStats(int security_level, std::int64_t user_id);
  // Moves areas of network old_name (any letter case) to new_name; returns
  // the number of areas changed.
  Result<std::int64_t> RenameNetwork(const std::string& old_name, const std::string& new_name);
  // Finds the area by tag or creates it pending; second is true when created.
  Result<std::pair<Area, bool>> EnsureArea(const std::string& tag, const std::string& name,
                                           const std::string& network);

  // Runs a query that selects exactly the columns of kAreaColumns.
  template <class... A>
  Result<std::vector<Area>> queryAreas(std::string_view sql, const A&... args);

  // Read state.
  Result<std::set<std::int64_t>> ReadFileIDs(std::int64_t user_id, std::int64_t area_id);
  Error MarkFileRead(std::int64_t user_id, std::int64_t file_id);

  // Files.
  // Copies a file that lies on the server into the area; the source stays.
  Result<File> ImportFile(std::int64_t area_id, std::int64_t uploaded_by,
                          const std::string& source_path, const std::string& description);
  // Stores a caller's upload under the last path element of filename, with
  // its control bytes (0x01-0x1F, 0x7F) replaced by "_".
  Result<File> UploadFile(std::int64_t area_id, std::int64_t uploaded_by,
                          const std::string& filename, const std::string& description,
                          std::istream& source);
  Error RecordDownload(std::int64_t file_id);
  Result<File> FileByID(std::int64_t id);
  // Every file of the area, oldest first.
  Result<std::vector<File>> ListFiles(std::int64_t area_id);

  // Mail exchange.
  // Stores a file received from another system; when the name already exists
  // in the area, returns the existing file with second = false.
  Result<std::pair<File, bool>> Receive(std::int64_t area_id, const std::string& origin_name,
                                        const std::string& filename, const std::string& description,
                                        std::istream& data);
  // Removes the row, then the stored bytes (a failure to remove them is ignored).
  Error DeleteFile(std::int64_t id);
  Error SetReplaces(std::int64_t id, const std::vector<std::string>& patterns);
  // Deletes the area's files (except keep_id) whose lower-cased names match
  // the shell-style pattern; returns the names deleted, also on failure.
  std::pair<std::vector<std::string>, Error> ReplaceMatching(std::int64_t area_id,
                                                             const std::string& pattern,
                                                             std::int64_t keep_id);
  // The net/node pairs among the space-separated tokens of a seen_by column.
  static std::set<std::string> SeenByNetNodes(std::string_view seen_by);
  Error MarkSeenBy(std::int64_t file_id, const std::string& net_node);

  // Test seam: runs after the existence check of a store, before the
  // destination is created (to line up concurrent stores in tests).
  void SetBeforeCreateHookForTesting(std::function<void(const std::string& dest)> hook) {
    before_create_ = std::move(hook);
  }

 private:
  class Source;
  class StreamSource;
  class FdSource;

  Result<File> storeFile(const Area& area, const std::string& name,
                         std::optional<std::int64_t> uploaded_by,
                         const std::string& uploaded_by_name, const std::string& description,
                         Source& source);

  db::Database& db_;
  std::string files_dir_;
  std::function<void(const std::string&)> before_create_;
};

// True when the error is a violated uniqueness rule of the database.
bool isUniqueConstraintErr(const Error& err);

namespace internal {
Result<Area> ScanArea(const db::Row& row);
}

template <class... A>
Result<std::vector<Area>> Store::queryAreas(std::string_view sql, const A&... args) {
  std::vector<Area> areas;
  Error scan_err;
  Error err = db_.Query(
      sql,
      [&](const db::Row& row) -> Error {
        auto area = internal::ScanArea(row);
        if (!area) {
          scan_err = Errorf("file: scan area: %w", area.error());
          return scan_err;
        }
        areas.push_back(std::move(*area));
        return {};
      },
      args...);
  if (scan_err.failed()) return scan_err;
  if (err.failed()) return Errorf("file: list areas: %w", err);
  return areas;
}

}  // namespace quorvalis::file
