// Minimal byte-stream interfaces shared by the FTN codecs and the BinkP
// session: packets are read from and written to any stream (a received file,
// a packet taken out of a bundle, memory), and BinkP hands files over as
// streams so nothing has to be held whole in memory. Files on disk are read
// and written through FileReader and FileWriter.
//
// Thread-safety: an individual stream is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvalis::mail {

// A stream held more bytes than its reader allowed.
inline constexpr ErrorKind ErrTooLong{"stream longer than its limit"};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into buf (when buf is not empty); ErrEOF when the
  // stream has no more bytes.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Calls fn with the rest of the stream a piece at a time (pieces of at most
  // chunk bytes read into a buffer); returns the byte count. A reader that
  // holds the bytes itself may pass views of its own storage instead, which
  // saves a copy of every byte.
  virtual Result<std::int64_t> ForEachChunk(const std::function<Error(std::string_view)>& fn,
                                            size_t chunk);
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

// A source that can restart at a byte offset (BinKP resumes a file the peer
// asks for again from an offset).
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Error Seek(std::int64_t offset) = 0;
};

// A stream that can also be read again from an offset (a packet is read
// twice: once for its hash, once for its messages).
class ReadSeeker : public ByteReader, public Seeker {};

// Reads exactly buf.size() bytes: ErrEOF when the stream ended before the
// first byte, ErrUnexpectedEOF when it ended part-way.
Error ReadFull(ByteReader& r, std::span<char> buf);

// Reads the rest of a stream into memory: at most limit bytes, else
// ErrTooLong (and nothing kept). Every read-to-end of outside input is
// bounded this way.
Result<std::string> ReadAll(ByteReader& r, size_t limit);
// Without a bound, for streams this system made itself (and tests).
Result<std::string> ReadAll(ByteReader& r);
// Hands the rest of a stream to fn a piece at a time (pieces of at most
// chunk bytes) until the end; a failure of the stream or of fn ends it with
// that failure. Returns the byte count.
inline constexpr size_t kChunk = 256 * 1024;
Result<std::int64_t> ForEachChunk(ByteReader& r, const std::function<Error(std::string_view)>& fn,
                                  size_t chunk = kChunk);
// Reads at most n bytes (fewer when the stream ends first), such as the
// first bytes that tell a file's kind.
Result<std::string> ReadAtMost(ByteReader& r, size_t n);
// Copies the rest of src to dst a piece at a time; returns the byte count.
// A failure of either side ends it with that failure.
Result<std::int64_t> Copy(ByteWriter& dst, ByteReader& src);

class StringReader final : public ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Seek(std::int64_t offset) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public ByteWriter {
 public:
  Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// A file opened for reading; the descriptor is closed with the object.
class FileReader final : public ReadSeeker {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> Read(std::span<char> buf) override;
  Error Seek(std::int64_t offset) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A file created (or truncated) for writing with mode before the umask; the
// descriptor is closed with the object, or by Close, which reports failure.
class FileWriter final : public ByteWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> Create(const std::string& path, mode_t mode = 0600);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  Error Write(std::string_view data) override;
  Error Close();
  std::int64_t written() const { return written_; }

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::int64_t written_ = 0;
};

}  // namespace quorvalis::mail
