#include "mail/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvalis::mail {

Error ReadFull(ByteReader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<std::string> ReadAll(ByteReader& r) {
  std::string out;
  char buf[32768];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return Error(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error StringReader::Seek(std::int64_t offset) {
  if (offset < 0) return Error::New("seek: negative offset");
  pos_ = static_cast<size_t>(offset);
  return {};
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(ErrEOF);
    if (errno == EINTR) continue;
    return Error::FromErrno(errno, "read " + path_);
  }
}

}  // namespace quorvalis::mail

namespace quorvalis::mail {

Error FileReader::Seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Error::FromErrno(errno, "seek " + path_);
  }
  return {};
}

}  // namespace quorvalis::mail
