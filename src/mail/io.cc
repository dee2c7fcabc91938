/*
 * Moves bytes between streams, memory and files. The helpers are built on ByteReader::Read, which
 * may return fewer bytes than asked, so they loop until they have enough or meet ErrEOF. ReadAll
 * and Copy both go through ForEachChunk, which dispatches to the reader's own method. The file
 * classes own a descriptor and turn failed system calls into errors that name the path.
 */
#include "mail/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace quorvalis::mail {

Error ReadFull(ByteReader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // For a 58-byte buffer, an end after 0 bytes is a plain ErrEOF and an end after 10 is
      // ErrUnexpectedEOF. An empty buffer succeeds without a read.
      if (Is(n.error(), ErrEOF)) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<std::int64_t> ForEachChunk(ByteReader& r, const std::function<Error(std::string_view)>& fn,
                                  size_t chunk) {
  return r.ForEachChunk(fn, chunk);
}

Result<std::int64_t> ByteReader::ForEachChunk(const std::function<Error(std::string_view)>& fn,
                                              size_t chunk) {
  // At least one byte, because a Read into an empty buffer may return 0 without reporting the end,
  // and the loop would not finish.
  std::vector<char> buf(std::max<size_t>(chunk, 1));
  std::int64_t total = 0;
  for (;;) {
    auto n = Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return n.error();
    }
    // The view points into buf, which the next Read overwrites, so fn must copy what it wants to
    // keep.
    TRY(fn(std::string_view(buf.data(), *n)));
    total += static_cast<std::int64_t>(*n);
  }
}

Result<std::string> ReadAll(ByteReader& r, size_t limit) {
  std::string out;
  TRY(ForEachChunk(
      r,
      [&](std::string_view piece) -> Error {
        // out never grows past limit, so the subtraction cannot wrap, whereas adding the sizes
        // could when limit is the largest size_t. With limit 10 and 8 bytes held, a piece of 3
        // fails because 3 > 2.
        if (piece.size() > limit - out.size()) return ErrTooLong;
        out.append(piece);
        return {};
      },
      32768));
  return out;
}

Result<std::string> ReadAll(ByteReader& r) {
  return ReadAll(r, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadAtMost(ByteReader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<char>(out.data() + got, n - got));
    if (!k) {
      if (Is(k.error(), ErrEOF)) break;
      return k.error();
    }
    got += *k;
  }
  out.resize(got);
  return out;
}

Result<std::int64_t> Copy(ByteWriter& dst, ByteReader& src) {
  return ForEachChunk(src, [&](std::string_view piece) { return dst.Write(piece); });
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // Seek may have put pos_ past the end; this test keeps the subtraction below from wrapping.
  if (pos_ >= data_.size()) return Error(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error StringReader::Seek(std::int64_t offset) {
  if (offset < 0) return Error::New("seek: negative offset");
  // An offset beyond the data is accepted, and the next Read reports ErrEOF.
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
    // A signal interrupted the call before any byte arrived, so it is simply repeated.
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

Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return std::unique_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::~FileWriter() {
  // The result of this close is lost; a caller that must know whether it failed calls Close first.
  if (fd_ >= 0) ::close(fd_);
}

Error FileWriter::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + path_ + ": file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write " + path_);
    if (n == 0) return Error::New("write " + path_ + ": short write");
    // write may take just part of the data; the loop goes on with the rest. written_ therefore
    // also counts the bytes that went out before a later failure.
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return {};
}

Error FileWriter::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so that even after a failed close neither the destructor nor a
  // second Close touches a descriptor number that may be in use again.
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path_);
  return {};
}

}  // namespace quorvalis::mail
