// File and path helpers; the one place where errno becomes an Error for
// file-system operations. Error texts follow the "op path: reason" shape
// ("open data/x: no such file or directory"), and Is(err, ErrNotExist) holds
// for a missing file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvalis {

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path (mode before umask) and writes data.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Creates path and missing parents with mode; existing directories are fine.
Error MkdirAll(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Removes a file or an empty directory; a missing path is an ErrNotExist error.
Error RemoveFile(const std::string& path);
// Removes path and everything below it; a missing path is fine.
Error RemoveAll(const std::string& path);
// Bytes an unprivileged process may still write on the file system that holds
// path, or its nearest existing parent when path does not exist yet.
Result<std::uint64_t> FreeDiskBytes(const std::string& path);

// A directory made from prefix + random characters in the system's temporary
// directory ($TMPDIR, else /tmp), mode 0700, removed with everything in it
// when the object goes away: scratch space for one operation.
class ScratchDir {
 public:
  static Result<ScratchDir> Make(std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Path text helpers with Go's filepath semantics.
std::string PathDir(std::string_view path);   // "a/b.db" -> "a", "b.db" -> "."
std::string PathBase(std::string_view path);  // "a/b.db" -> "b.db"
std::string PathJoin(std::string_view a, std::string_view b);
std::string PathClean(std::string_view path);

// Looks a program up on $PATH; empty when not found.
std::string LookPath(std::string_view name);

}  // namespace quorvalis
