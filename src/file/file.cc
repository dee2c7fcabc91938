#include "file/file.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace quorvalis::file {

// Where the bytes of a store come from: a caller's stream or a file on the
// server. Read returns 0 at the end.
class Store::Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Holds a reference, so the caller's stream must outlive the source.
class Store::StreamSource final : public Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // This test must come before the next one: a short last read sets both eofbit and failbit, and
    // the call after it has to report the end, not an error.
    if (in_.eof()) return size_t{0};
    if (!in_) return Error::New("read: stream is not readable");
    // A stream set up to throw on failure is turned into an ordinary Error here, so storeFile can
    // still remove its partial file.
    try {
      in_.read(buf, static_cast<std::streamsize>(n));
    } catch (const std::exception& e) {
      return Error::New(std::string("read: ") + e.what());
    }
    // Only badbit counts as failure. With 100 bytes left and a 64 KiB buffer, read sets failbit,
    // yet gcount is 100 and those bytes are valid.
    if (in_.bad()) return Error::New("read: stream failed");
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

// Borrows the descriptor: whoever opened it closes it. The path serves only the error text.
class Store::FdSource final : public Source {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal before it got any data is simply tried again.
      if (errno != EINTR) return Error::FromErrno(errno, "read " + path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

namespace {

// The left join keeps files without a user account, whose uploader is then shown by
// uploaded_by_name. The columns must stay in the order ScanFile reads them, and callers append
// their own WHERE clause.
constexpr std::string_view kFileSelect =
    "SELECT f.id, f.area_id, f.filename, f.description, f.size_bytes, f.storage_path, "
    "f.uploaded_by, COALESCE(u.username, f.uploaded_by_name), f.uploaded_at, f.download_count, "
    "f.seen_by, f.replaces FROM files f LEFT JOIN users u ON u.id = f.uploaded_by";

Result<File> ScanFile(const db::Row& row) {
  File f;
  std::string replaces;
  TRY(row.Scan(f.ID, f.AreaID, f.Filename, f.Description, f.SizeBytes, f.StoragePath, f.UploadedBy,
               f.UploadedByName, f.UploadedAt, f.DownloadCount, f.SeenBy, replaces));
  // The column holds one pattern per line, as SetReplaces writes it; an empty column leaves
  // Replaces empty.
  if (!replaces.empty()) f.Replaces = Split(replaces, "\n");
  return f;
}

// A caller's upload is stored under a name the caller's program chose and
// shown to every caller who lists the area: control bytes (escape sequences
// for their terminals) become "_". An ordinary name stays as it is; a NUL,
// which no file name on disk holds, is left for SafePathElement to refuse.
std::string PrintableUploadName(std::string_view name) {
  // Bytes are replaced one for one, so the length stays the same: ESC followed by "[2J" becomes
  // "_[2J". Bytes from 0x80 up, as in UTF-8 letters, pass unchanged.
  std::string out(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if ((b > 0 && b < 0x20) || b == 0x7F) c = '_';
  }
  return out;
}

// Splits at the first slash and wants a decimal number on both sides: "104/36" passes, while
// "1:104/36" and "1/2/3" do not.
bool IsNetNode(std::string_view token) {
  size_t slash = token.find('/');
  if (slash == std::string_view::npos) return false;
  return IsDecimal(token.substr(0, slash)) && IsDecimal(token.substr(slash + 1));
}

// fnmatch takes an unclosed or empty bracket literally; such a pattern is
// malformed here and matches nothing.
bool WellFormedPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '[') continue;
    size_t j = i + 1;
    // A negation mark is not a member of the bracket, so "[!]" counts as empty just like "[]".
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) j++;
    if (j >= p.size() || p[j] == ']') return false;
    // The search starts after the first member. In "f[0-9].zip" the bracket opens at 1 and closes
    // at 5, and the scan goes on at the dot.
    size_t close = p.find(']', j + 1);
    if (close == std::string_view::npos) return false;
    i = close;
  }
  return true;
}

}  // namespace

// Accepts only a name that stays a single entry directly inside its directory. A NUL is refused
// because c_str() would end the path there, and the file on disk would differ from the recorded
// name.
bool SafePathElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Only "/" separates: "a/b/c.zip" gives "c.zip". A trailing slash gives an empty name, which
// SafePathElement refuses later.
std::string LastElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

namespace internal {

// Reads the eleven columns of kAreaColumns, indexes 0 to 10, in this order. ListAreaStats relies
// on that count for the columns it adds.
Result<Area> ScanArea(const db::Row& row) {
  Area a;
  TRY(row.Scan(a.ID, a.Tag, a.Name, a.Description, a.Network, a.MinSLDownload, a.MinSLUpload,
               a.SortOrder, a.CreatedAt, a.Pending, a.KeepDays));
  return a;
}

}  // namespace internal

// Judges by the message text, since SQLite words it "UNIQUE constraint failed"; wrapping the error
// is fine as long as that text remains in it.
bool isUniqueConstraintErr(const Error& err) {
  return err.failed() && ToLower(err.Text()).find("unique constraint") != std::string::npos;
}

Store::Store(db::Database& db, std::string files_dir) : db_(db), files_dir_(std::move(files_dir)) {}

// ---- Areas -----------------------------------------------------------------

Result<Area> Store::CreateArea(const std::string& tag, const std::string& name,
                               const std::string& description, const std::string& network,
                               int min_sl_download, int min_sl_upload) {
  // There is no lookup beforehand: the unique constraint decides, so two callers creating the same
  // tag at once cannot both succeed.
  auto id = db_.Insert(
      "INSERT INTO file_areas (tag, name, description, network, min_sl_download, min_sl_upload) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      tag, name, description, network, min_sl_download, min_sl_upload);
  if (!id) {
    if (isUniqueConstraintErr(id.error())) return ErrTagTaken;
    return Errorf("file: create area %s: %w", tag, id.error());
  }
  // Reading the row back fills in the values the database supplied itself, such as the id and the
  // defaults.
  return AreaByID(*id);
}

// Finds pending areas too; only the listing queries for callers leave them out.
Result<Area> Store::AreaByID(std::int64_t id) {
  auto areas = queryAreas(Sprintf("SELECT %s FROM file_areas WHERE id = ?", kAreaColumns), id);
  if (!areas) return Errorf("file: load area: %w", areas.error());
  if (areas->empty()) return ErrAreaNotFound;
  return std::move(areas->front());
}

Result<Area> Store::AreaByTag(const std::string& tag) {
  // The tag column compares without regard to letter case.
  auto areas = queryAreas(Sprintf("SELECT %s FROM file_areas WHERE tag = ?", kAreaColumns), tag);
  if (!areas) return Errorf("file: load area: %w", areas.error());
  if (areas->empty()) return ErrAreaNotFound;
  return std::move(areas->front());
}

// Areas still waiting for approval are left out here, though AreaByID and AreaByTag find them.
Result<std::vector<Area>> Store::AllAreas() {
  return queryAreas(
      Sprintf("SELECT %s FROM file_areas WHERE pending = 0 "
              "ORDER BY network, sort_order, name",
              kAreaColumns));
}

// Lists approved areas whose download level the caller reaches. Placeholders are bound in text
// order: the user for the unread count, the user again for their own uploads, then the security
// level.
Result<std::vector<AreaWithStats>> Store::ListAreaStats(int security_level, std::int64_t user_id) {
  std::vector<AreaWithStats> out;
  Error scan_err;
  Error err = db_.Query(
      Sprintf("SELECT %s, "
              "(SELECT COUNT(*) FROM files f WHERE f.area_id = file_areas.id), "
              "(SELECT COUNT(*) FROM files f WHERE f.area_id = file_areas.id AND NOT EXISTS "
              "(SELECT 1 FROM file_reads r WHERE r.file_id = f.id AND r.user_id = ?)), "
              "(SELECT COUNT(*) FROM files f WHERE f.area_id = file_areas.id "
              "AND f.uploaded_by = ?) "
              "FROM file_areas WHERE min_sl_download <= ? AND pending = 0 "
              "ORDER BY network, sort_order, name",
              kAreaColumns),
      [&](const db::Row& row) -> Error {
        auto area = internal::ScanArea(row);
        if (!area) {
          // Kept outside the callback so that a scan failure is returned with its own text and
          // does not get the query's prefix as well.
          scan_err = Errorf("file: scan area stats: %w", area.error());
          return scan_err;
        }
        AreaWithStats s;
        // Fills the Area part of the result; the three counts after it come from the columns that
        // follow the area's eleven.
        static_cast<Area&>(s) = std::move(*area);
        s.Total = row.Int(11);
        s.New = row.Int(12);
        s.Yours = row.Int(13);
        out.push_back(std::move(s));
        return {};
      },
      user_id, user_id, security_level);
  if (scan_err.failed()) return scan_err;
  if (err.failed()) return Errorf("file: list area stats: %w", err);
  return out;
}

Result<std::int64_t> Store::RenameNetwork(const std::string& old_name,
                                          const std::string& new_name) {
  // The old name matches in any letter case, and rows that already carry the exact new name are
  // skipped. Renaming "testnet" to "TestNet" thus changes and counts only the rows spelled
  // differently.
  auto n =
      db_.Run("UPDATE file_areas SET network = ? WHERE network = ? COLLATE NOCASE AND network != ?",
              new_name, old_name, new_name);
  if (!n) return Errorf("file: renaming network %q to %q: %w", old_name, new_name, n.error());
  return *n;
}

// Returns the area and whether this call created it. A new area starts pending with both levels at
// 0, so it stays out of the callers' lists until it is approved.
Result<std::pair<Area, bool>> Store::EnsureArea(const std::string& tag, const std::string& name,
                                                const std::string& network) {
  auto found = AreaByTag(tag);
  if (found) return std::pair{std::move(*found), false};
  // Only a missing area leads to an insert; a failed lookup is passed on.
  if (!Is(found.error(), ErrAreaNotFound)) return found.error();
  auto id = db_.Insert(
      "INSERT INTO file_areas (tag, name, description, network, min_sl_download, min_sl_upload, "
      "pending) VALUES (?, ?, '', ?, 0, 0, 1)",
      tag, name, network);
  if (!id) {
    if (isUniqueConstraintErr(id.error())) {
      // Another writer created it meanwhile.
      Area area = TRY(AreaByTag(tag));
      return std::pair{std::move(area), false};
    }
    return Errorf("file: ensure area %s: %w", tag, id.error());
  }
  Area area = TRY(AreaByID(*id));
  return std::pair{std::move(area), true};
}

// ---- Read state ------------------------------------------------------------

Result<std::set<std::int64_t>> Store::ReadFileIDs(std::int64_t user_id, std::int64_t area_id) {
  // A read mark holds no area, so the join with files limits the ids to the one asked for.
  std::set<std::int64_t> ids;
  Error err = db_.QueryInts(
      "SELECT r.file_id FROM file_reads r JOIN files f ON f.id = r.file_id "
      "WHERE r.user_id = ? AND f.area_id = ?",
      ids, user_id, area_id);
  if (err.failed()) {
    return Errorf("file: read file ids for area %d, user %d: %w", area_id, user_id, err);
  }
  return ids;
}

Error Store::MarkFileRead(std::int64_t user_id, std::int64_t file_id) {
  // Marking the same file again is skipped by the database and still counts as success.
  auto n = db_.Run("INSERT OR IGNORE INTO file_reads (user_id, file_id) VALUES (?, ?)", user_id,
                   file_id);
  if (!n) return Errorf("file: mark file %d read for user %d: %w", file_id, user_id, n.error());
  return {};
}

// ---- Files -----------------------------------------------------------------

Result<File> Store::storeFile(const Area& area, const std::string& name,
                              std::optional<std::int64_t> uploaded_by,
                              const std::string& uploaded_by_name, const std::string& description,
                              Source& source) {
  // Both the tag and the name become path elements, so both are checked before a path is built or
  // anything on disk is touched.
  if (!SafePathElement(area.Tag)) {
    return Error::New(Sprintf("file: area tag %q cannot be used as a directory name", area.Tag),
                      ErrUnsafeName);
  }
  if (!SafePathElement(name)) {
    return Error::New(Sprintf("file: %q cannot be used as a file name", name), ErrUnsafeName);
  }
  std::string dir = PathJoin(files_dir_, area.Tag);
  std::string dest = PathJoin(dir, name);

  struct stat st;
  // lstat does not follow links, so even a symbolic link that points nowhere counts as a taken
  // name.
  if (::lstat(dest.c_str(), &st) == 0) return ErrDuplicateFilename;
  if (errno != ENOENT) {
    return Errorf("file: stat %s: %w", dest, Error::FromErrno(errno, "lstat " + dest));
  }
  if (Error err = MkdirAll(dir, 0755); err.failed()) {
    return Errorf("file: mkdir %s: %w", dir, err);
  }
  // An optional hook that runs between the check above and the creation below, the moment when
  // another store can still take the name.
  if (before_create_) before_create_(dest);

  // Exclusive creation: a concurrent store of the same name that got here
  // first keeps its bytes, and this one reports the duplicate.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return ErrDuplicateFilename;
    return Errorf("file: create %s: %w", dest, Error::FromErrno(e, "open " + dest));
  }

  // Counts the bytes actually copied; this value, not one announced by the sender, is recorded as
  // the file size.
  std::int64_t size = 0;
  Error copy_err;
  char buf[64 * 1024];
  for (;;) {
    auto got = source.Read(buf, sizeof buf);
    if (!got) {
      copy_err = got.error();
      break;
    }
    if (*got == 0) break;
    const char* p = buf;
    size_t left = *got;
    // write may accept less than it was given. Of 1000 bytes it may take 600; p then moves on by
    // 600 and the remaining 400 are written in the next round.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        copy_err = Error::FromErrno(errno, "write " + dest);
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The break after a failed write leaves only the inner loop, so the outer one needs its own
    // exit.
    if (copy_err.failed()) break;
    size += static_cast<std::int64_t>(*got);
  }
  // The partial file is removed, which also frees the name for another try.
  if (copy_err.failed()) {
    ::close(fd);
    ::unlink(dest.c_str());
    return Errorf("file: write %s: %w", dest, copy_err);
  }
  // Some file systems report a failed write only on close, so the result is checked before the
  // file is recorded.
  if (::close(fd) != 0) {
    Error err = Error::FromErrno(errno, "close " + dest);
    ::unlink(dest.c_str());
    return Errorf("file: close %s: %w", dest, err);
  }

  // The row comes last, so a file is not listed before all its bytes have been written.
  auto id = db_.Insert(
      "INSERT INTO files (area_id, filename, description, size_bytes, storage_path, uploaded_by, "
      "uploaded_by_name) VALUES (?, ?, ?, ?, ?, ?, ?)",
      area.ID, name, description, size, dest, uploaded_by, uploaded_by_name);
  if (!id) {
    // The bytes at dest are this store's own (created exclusively above).
    ::unlink(dest.c_str());
    if (isUniqueConstraintErr(id.error())) return ErrDuplicateFilename;
    return Errorf("file: record %s: %w", name, id.error());
  }
  return FileByID(*id);
}

Result<File> Store::ImportFile(std::int64_t area_id, std::int64_t uploaded_by,
                               const std::string& source_path, const std::string& description) {
  Area area = TRY(AreaByID(area_id));
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) {
    return Errorf("file: stat %s: %w", source_path, Error::FromErrno(errno, "stat " + source_path));
  }
  // Opening a directory for reading succeeds on Linux and only the read fails, so this check stops
  // it before a target file is created.
  if (S_ISDIR(st.st_mode)) return Errorf("file: %s is a directory, not a file", source_path);
  int fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Errorf("file: open %s: %w", source_path, Error::FromErrno(errno, "open " + source_path));
  }
  FdSource source(fd, source_path);
  // The copy takes the last element of the source path as its name. The descriptor is closed
  // afterwards whether or not storing worked.
  auto f = storeFile(area, PathBase(source_path), uploaded_by, "", description, source);
  ::close(fd);
  return f;
}

Result<File> Store::UploadFile(std::int64_t area_id, std::int64_t uploaded_by,
                               const std::string& filename, const std::string& description,
                               std::istream& source) {
  Area area = TRY(AreaByID(area_id));
  StreamSource src(source);
  // Directories sent along with the name are dropped first, then control bytes are replaced;
  // whatever is still unusable, such as an empty name, is refused by storeFile.
  return storeFile(area, PrintableUploadName(LastElement(filename)), uploaded_by, "", description,
                   src);
}

Error Store::RecordDownload(std::int64_t file_id) {
  // The addition happens inside the statement, so downloads that finish at the same time are each
  // counted. An id without a row changes nothing and is not an error.
  auto n = db_.Run("UPDATE files SET download_count = download_count + 1 WHERE id = ?", file_id);
  if (!n) return Errorf("file: record download of %d: %w", file_id, n.error());
  return {};
}

Result<File> Store::FileByID(std::int64_t id) {
  // The row callback overwrites this value. A scan failure therefore arrives in file and a query
  // failure in err, and both are checked.
  Result<File> file = ErrFileNotFound;
  Error err = db_.QueryRow(
      Sprintf("%s WHERE f.id = ?", kFileSelect), [&](const db::Row& row) { file = ScanFile(row); },
      id);
  if (err.failed()) {
    if (Is(err, db::ErrNoRows)) return ErrFileNotFound;
    return Errorf("file: load %d: %w", id, err);
  }
  if (!file) return Errorf("file: load %d: %w", id, file.error());
  return file;
}

Result<std::vector<File>> Store::ListFiles(std::int64_t area_id) {
  std::vector<File> files;
  Error scan_err;
  // The id settles the order of files with the same upload time, so the listing is stable.
  Error err = db_.Query(
      Sprintf("%s WHERE f.area_id = ? ORDER BY f.uploaded_at, f.id", kFileSelect),
      [&](const db::Row& row) -> Error {
        auto f = ScanFile(row);
        if (!f) {
          scan_err = Errorf("file: scan file: %w", f.error());
          return scan_err;
        }
        files.push_back(std::move(*f));
        return {};
      },
      area_id);
  if (scan_err.failed()) return scan_err;
  if (err.failed()) return Errorf("file: list files for area %d: %w", area_id, err);
  return files;
}

// ---- Mail exchange -----------------------------------------------------------

Result<std::pair<File, bool>> Store::Receive(std::int64_t area_id, const std::string& origin_name,
                                             const std::string& filename,
                                             const std::string& description, std::istream& data) {
  // Returns true with a newly stored file, or false with the one already there, so receiving the
  // same name twice is no error and keeps the first bytes. There is no user account; origin_name
  // is stored as the uploader's name.
  Area area = TRY(AreaByID(area_id));
  std::string name = LastElement(filename);
  StreamSource src(data);
  auto stored = storeFile(area, name, std::nullopt, origin_name, description, src);
  if (stored) return std::pair{std::move(*stored), true};
  if (!Is(stored.error(), ErrDuplicateFilename)) return stored.error();

  // If the name is taken on disk but no row in this area has it, the caller gets ErrFileNotFound.
  Result<File> existing = ErrFileNotFound;
  Error err = db_.QueryRow(
      Sprintf("%s WHERE f.area_id = ? AND f.filename = ?", kFileSelect),
      [&](const db::Row& row) { existing = ScanFile(row); }, area_id, name);
  if (err.failed()) {
    if (Is(err, db::ErrNoRows)) return ErrFileNotFound;
    return Errorf("file: locating %s in area %d: %w", name, area_id, err);
  }
  if (!existing) return Errorf("file: locating %s in area %d: %w", name, area_id, existing.error());
  return std::pair{std::move(*existing), false};
}

Error Store::DeleteFile(std::int64_t id) {
  // Loaded first because the storage path is known only from the row that is about to go.
  File f = TRY(FileByID(id));
  auto n = db_.Run("DELETE FROM files WHERE id = ?", id);
  if (!n) return Errorf("file: delete file %d: %w", id, n.error());
  // The row is gone; bytes that cannot be removed are only wasted space.
  ::unlink(f.StoragePath.c_str());
  return {};
}

Error Store::SetReplaces(std::int64_t id, const std::vector<std::string>& patterns) {
  // Patterns are joined by line feeds and split the same way by ScanFile, so one that contains a
  // line feed would come back as two.
  auto n = db_.Run("UPDATE files SET replaces = ? WHERE id = ?", Join(patterns, "\n"), id);
  if (!n) return Errorf("file: set replaces of %d: %w", id, n.error());
  return {};
}

// Returns a pair, not a Result, so that a caller still learns which files were deleted before an
// error stopped the loop.
std::pair<std::vector<std::string>, Error> Store::ReplaceMatching(std::int64_t area_id,
                                                                  const std::string& pattern,
                                                                  std::int64_t keep_id) {
  std::vector<std::string> deleted;
  // Pattern and file names are both put in lower case, so "NEWS*.ZIP" matches "news01.zip".
  std::string p = ToLower(TrimSpace(pattern));
  // An unusable pattern deletes nothing and is not an error. Refusing backslashes also means that
  // WellFormedPattern need not handle escaped brackets.
  if (p.empty() || p.find('/') != std::string::npos || p.find('\\') != std::string::npos ||
      p.find('\0') != std::string::npos || !WellFormedPattern(p)) {
    return {deleted, Error()};
  }
  // The list is a complete copy, so rows can be deleted while it is walked.
  auto files = ListFiles(area_id);
  if (!files) return {deleted, files.error()};
  for (const File& f : *files) {
    // The file to keep may match the pattern itself, so it is skipped by id before the comparison.
    if (f.ID == keep_id) continue;
    // fnmatch returns 0 on a match. With no flags, "*" also matches a leading dot.
    if (::fnmatch(p.c_str(), ToLower(f.Filename).c_str(), 0) != 0) continue;
    if (Error err = DeleteFile(f.ID); err.failed()) return {deleted, err};
    deleted.push_back(f.Filename);
  }
  return {deleted, Error()};
}

// Drops tokens that are not net/node pairs as well as repeats, and sorts as text: "104/36 x 10/1
// 104/36" gives "10/1", "104/36".
std::set<std::string> Store::SeenByNetNodes(std::string_view seen_by) {
  std::set<std::string> set;
  for (const std::string& token : Fields(seen_by)) {
    if (IsNetNode(token)) set.insert(token);
  }
  return set;
}

Error Store::MarkSeenBy(std::int64_t file_id, const std::string& net_node) {
  // Read and write in one transaction so that two forwarders of the same file
  // cannot drop each other's pair.
  Error load_err;
  Error err = db_.Transaction([&](db::Tx& tx) -> Error {
    std::string seen_by;
    Error e = tx.QueryRow(
        "SELECT seen_by FROM files WHERE id = ?",
        [&](const db::Row& row) { seen_by = row.Text(0); }, file_id);
    if (e.failed()) {
      load_err = Errorf("file: mark %d seen-by %s: loading seen_by: %w", file_id, net_node, e);
      return load_err;
    }
    std::set<std::string> set = SeenByNetNodes(seen_by);
    // A pair already present ends the transaction without a write, so the stored text stays
    // exactly as it was.
    if (set.count(net_node) > 0) return {};
    set.insert(net_node);
    // The whole column is rewritten from the set, so stray tokens and repeats in the old text
    // disappear with the first new pair.
    std::vector<std::string> pairs(set.begin(), set.end());
    return tx.Run("UPDATE files SET seen_by = ? WHERE id = ?", Join(pairs, " "), file_id).err();
  });
  // Checked first because this error already names the file and the pair; the one below adds them
  // to other failures.
  if (load_err.failed()) return load_err;
  if (err.failed()) return Errorf("file: mark %d seen-by %s: %w", file_id, net_node, err);
  return {};
}

}  // namespace quorvalis::file
