#include "kit/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"

namespace quorvalis::zip {

namespace {

Error TakeZipError(zip_error_t* ze) {
  Error err = Error::New(zip_error_strerror(ze));
  zip_error_fini(ze);
  return err;
}

// zip_open with its failure code turned into an error.
Result<zip_t*> OpenZip(const std::string& path, int flags) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), flags, &code);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    return TakeZipError(&ze);
  }
  return z;
}

// The process's umask, read without changing it: umask() can only be read
// by setting it, which for a moment applies to every thread's new files.
// Empty when the system does not say (kernels before 4.7).
std::optional<mode_t> ProcessUmask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    status.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
}

}  // namespace

bool HasZipMagic(std::string_view head) {
  return head.size() >= 4 && (head.substr(0, 4) == std::string_view("PK\x03\x04", 4) ||
                              head.substr(0, 4) == std::string_view("PK\x05\x06", 4));
}

struct Reader::Handle {
  zip_t* z = nullptr;
  ~Handle() {
    if (z) zip_discard(z);
  }
};

Reader::Reader(std::unique_ptr<Handle> h) : h_(std::move(h)) {
  zip_int64_t n = zip_get_num_entries(h_->z, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(h_->z, static_cast<zip_uint64_t>(i), 0);
    names_.push_back(name ? name : "");
  }
}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::FromBytes(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) return TakeZipError(&ze);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    zip_source_free(src);
    return TakeZipError(&ze);
  }
  zip_error_fini(&ze);
  auto h = std::make_unique<Handle>();
  h->z = z;
  return Reader(std::move(h));
}

Result<Reader> Reader::FromFile(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->z = TRY(OpenZip(path, ZIP_RDONLY));
  return Reader(std::move(h));
}

namespace {

// Inflates entry index of z into sink; at the bound it stops, failing unless
// cut_at_bound.
Result<std::uint64_t> StreamEntry(zip_t* z, size_t index, const std::string& name,
                                  std::uint64_t max_bytes, bool cut_at_bound,
                                  const Reader::Sink& sink) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return Error::New(zip_strerror(z));
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    // One byte past the bound tells "exactly at the bound" from "larger".
    const std::uint64_t room = max_bytes - total;
    const std::uint64_t want = room >= buf.size() ? buf.size() : room + 1;
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) {
      err = Error::New(zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    std::uint64_t got = static_cast<std::uint64_t>(n);
    const bool over = total + got > max_bytes;
    if (over) got = max_bytes - total;
    if (got > 0) {
      err = sink(std::string_view(buf.data(), static_cast<size_t>(got)));
      if (err.failed()) break;
      total += got;
    }
    if (over) {
      if (!cut_at_bound) {
        err = Error::New(Sprintf("%s is larger than %d bytes", name, max_bytes), ErrTooLarge);
      }
      break;
    }
  }
  zip_fclose(f);
  if (err.failed()) return err;
  return total;
}

Result<std::string> ReadEntry(zip_t* z, size_t index, const std::string& name, size_t max_bytes,
                              bool cut_at_bound) {
  std::string out;
  auto n = StreamEntry(z, index, name, max_bytes, cut_at_bound, [&](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  if (!n) return n.error();
  return out;
}

}  // namespace

Result<std::uint64_t> Reader::DeclaredSize(size_t index) const {
  if (index >= names_.size()) return Errorf("no entry %d", index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(h_->z, index, 0, &st) != 0) return Error::New(zip_strerror(h_->z));
  if ((st.valid & ZIP_STAT_SIZE) == 0) return Errorf("%s: no size recorded", names_[index]);
  return static_cast<std::uint64_t>(st.size);
}

Result<std::uint64_t> Reader::Stream(size_t index, std::uint64_t max_bytes, const Sink& sink) {
  if (index >= names_.size()) return Errorf("no entry %d", index);
  return StreamEntry(h_->z, index, names_[index], max_bytes, false, sink);
}

Result<std::string> Reader::Read(size_t index, size_t max_bytes) {
  if (index >= names_.size()) return Errorf("no entry %d", index);
  return ReadEntry(h_->z, index, names_[index], max_bytes, false);
}

Result<std::string> Reader::ReadPrefix(size_t index, size_t max_bytes) {
  if (index >= names_.size()) return Errorf("no entry %d", index);
  return ReadEntry(h_->z, index, names_[index], max_bytes, true);
}

struct Writer::Handle {
  zip_t* z = nullptr;
  std::string path;
  mode_t mode = 0666;  // with the umask applied
  // libzip reads entry data only when the archive is closed.
  std::deque<std::string> data;
  ~Handle() {
    if (z) zip_discard(z);
  }
};

Writer::Writer(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::Create(const std::string& path, mode_t mode) {
  // Create the file first so that a path that cannot be written fails here,
  // not at Finish. A new file gets the mode less the umask from the system;
  // an existing one is given it here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      if (std::optional<mode_t> mask = ProcessUmask(); mask && ::fchmod(fd, mode & ~*mask) != 0) {
        Error err = Error::FromErrno(errno, "chmod " + path);
        ::close(fd);
        return err;
      }
    }
  }
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = Error::FromErrno(errno, "stat " + path);
    ::close(fd);
    return err;
  }
  ::close(fd);
  auto h = std::make_unique<Handle>();
  h->z = TRY(OpenZip(path, ZIP_TRUNCATE));
  h->path = path;
  h->mode = st.st_mode & 07777;
  return Writer(std::move(h));
}

namespace {

// Adds src as the entry name, deflated; src is freed when it cannot be added.
Error AddDeflated(zip_t* z, const std::string& name, zip_source_t* src, zip_flags_t encoding) {
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, encoding | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return Error::New(zip_strerror(z));
  }
  if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
    return Error::New(zip_strerror(z));
  }
  return {};
}

}  // namespace

Error Writer::Add(const std::string& name, std::string data) {
  if (!h_ || !h_->z) return Errorf("archive already finished");
  h_->data.push_back(std::move(data));
  const std::string& held = h_->data.back();
  zip_source_t* src = zip_source_buffer(h_->z, held.data(), held.size(), 0);
  if (!src) return Error::New(zip_strerror(h_->z));
  return AddDeflated(h_->z, name, src, ZIP_FL_ENC_CP437);
}

Error Writer::AddFile(const std::string& name, const std::string& path) {
  if (!h_ || !h_->z) return Errorf("archive already finished");
  zip_source_t* src = zip_source_file(h_->z, path.c_str(), 0, 0);
  if (!src) return Errorf("%s: %s", path, std::string(zip_strerror(h_->z)));
  return AddDeflated(h_->z, name, src, ZIP_FL_ENC_UTF_8);
}

Error Writer::Finish() {
  if (!h_ || !h_->z) return Errorf("archive already finished");
  zip_t* z = h_->z;
  h_->z = nullptr;
  if (zip_close(z) != 0) {
    Error err = Error::New(zip_strerror(z));
    zip_discard(z);
    return err;
  }
  // libzip writes through a temporary file that replaces the archive; give
  // it the mode the file had when it was created.
  if (::chmod(h_->path.c_str(), h_->mode) != 0) {
    return Error::FromErrno(errno, "chmod " + h_->path);
  }
  return {};
}

}  // namespace quorvalis::zip
