/*
 * Wraps POSIX file calls so that failures come back as Errors naming the operation and the path,
 * and handles paths purely as text. The path helpers pass their results through PathClean, and the
 * file functions build on them: MkdirAll and FreeDiskBytes climb with PathDir, while RemoveAll
 * descends with PathJoin. ScratchDir ties a temporary directory to an object's lifetime and relies
 * on RemoveAll to clear it.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace quorvalis {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so just try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so p and left advance until nothing remains. A failure
  // midway leaves the file truncated or partly written.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "write " + path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (IsDirectory(path)) return {};
  std::string parent = PathDir(path);
  if (parent != path && parent != "." && parent != "/") {
    // Parents come first: for "x/y/z" this makes x, then x/y, each with the same mode.
    TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the directory in the meantime. It also covers a trailing
    // slash: the parent of "a/b/" is "a/b", which the recursion has just created.
    if (e == EEXIST && IsDirectory(path)) return {};
    return Error::FromErrno(e, "mkdir " + path);
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing, and so does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return {};
}

Result<std::uint64_t> FreeDiskBytes(const std::string& path) {
  std::string at = path.empty() ? "." : path;
  for (;;) {
    struct statvfs st;
    if (::statvfs(at.c_str(), &st) == 0) {
      // Block counts are in units of f_frsize. Both are widened before multiplying so that the
      // product is computed in 64 bits.
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    }
    const int err = errno;
    const std::string parent = PathDir(at);
    // Only a missing path is worth climbing from. PathDir returns its argument unchanged at "/"
    // and ".", which ends the loop.
    if (err != ENOENT || parent == at) return Error::FromErrno(err, "statvfs " + at);
    at = parent;
  }
}

Error RemoveAll(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is unlinked itself and its target is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::FromErrno(errno, "lstat " + path);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return Error::FromErrno(errno, "open " + path);
    // Names are collected and the directory closed before anything is deleted, so deletion does
    // not disturb the listing and deep trees do not hold a descriptor open per level.
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) TRY(RemoveAll(PathJoin(path, name)));
    // An entry that someone else removed in the meantime is already in the wanted state.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return Error::FromErrno(errno, "remove " + path);
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + path);
  }
  return {};
}

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the name before it. With none to cancel it is kept in a relative path and
      // dropped at the root: "a/../../b//c/." gives "../b/c", and "/../x" gives "/x". Links are
      // not consulted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" yield "/" rather than an empty string. PathClean strips it
  // elsewhere, so "/a/b/c" yields "/a/b".
  return PathClean(path.substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size check keeps a path of only slashes as "/".
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return std::string(path);
}

std::string PathJoin(std::string_view a, std::string_view b) {
  // Without this case an empty a would turn a relative b into an absolute path.
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return PathClean(joined);
}

std::string LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }
  const char* env = std::getenv("PATH");
  if (!env) return {};
  for (const auto& dir : Split(env, ":")) {
    // By convention an empty $PATH entry means the current directory.
    std::string candidate = PathJoin(dir.empty() ? "." : dir, name);
    struct stat st;
    // Directories usually have execute permission too, so a regular file is required.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

Result<ScratchDir> ScratchDir::Make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = PathJoin(base, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X characters in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) return Error::FromErrno(errno, "mkdtemp " + pattern);
  return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
  // A moved-from object has an empty path, so only the last owner removes the directory. A
  // destructor cannot return an error, so a failure is ignored.
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace quorvalis
