// Pipe: hands a received file's data from the session's reading thread to
// the thread that runs its handler, through a byte ring. Either side sleeps
// only when it cannot go on (the reader on too little data, the writer on a
// full ring) and is woken only then, so a large file costs a copy per frame
// rather than a wake-up per frame. Bytes are copied outside the lock, so
// the two threads never wait for each other's copying, and ForEachChunk
// hands the reader views of the ring itself.
//
// Thread-safety: exactly one writing thread (Write, CloseWrite) and one
// reading thread (Read, ForEachChunk, CloseRead). The positions are guarded
// by the pipe's mutex; the ring's bytes are not: the used part
// [head_, head_ + used_) belongs to the reader and the rest to the writer,
// and each side only moves the boundary (under the lock) after its copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "mail/io.h"

namespace quorvalis::binkp {

class Pipe final : public mail::ByteReader {
 public:
  static constexpr size_t kMaxCapacity = 512 * 1024;
  // A waiting reader is woken once this much is there (or the data ended).
  static constexpr size_t kWakeReaderAt = 128 * 1024;

  // A file never needs more room than its size: several small files may be
  // in hand at once.
  explicit Pipe(std::int64_t file_size);

  // ErrEOF once the writer has closed and everything is read; the writer's
  // error instead when it closed with one.
  ::quorvalis::Result<size_t> Read(std::span<char> buf) override EXCLUDES(mu_);
  // Passes the data to fn as views of the ring, without copying it.
  ::quorvalis::Result<std::int64_t> ForEachChunk(const std::function<Error(std::string_view)>& fn,
                                                 size_t chunk) override EXCLUDES(mu_);
  // Blocks while the ring is full; fails once the reader has closed.
  Error Write(std::string_view data) EXCLUDES(mu_);
  // Ends the data: the reader sees err, or the end of input when err is empty.
  void CloseWrite(Error err = {}) EXCLUDES(mu_);
  // The reader is gone: writes fail from now on.
  void CloseRead() EXCLUDES(mu_);

 private:
  const size_t capacity_;  // bytes the ring holds
  Mutex mu_;
  CondVar reader_cv_;
  CondVar writer_cv_;
  // A readable piece of the ring, contiguous and at most `most` bytes, once
  // there is data: a reader that wants `want` bytes sleeps until the wake-up
  // rule allows. ErrEOF at the end, or the writer's error.
  ::quorvalis::Result<std::string_view> NextPiece(size_t want, size_t most) EXCLUDES(mu_);
  // The reader is done with n bytes at the head.
  void Consume(size_t n) EXCLUDES(mu_);

  const std::unique_ptr<char[]> ring_;  // see the ownership rule above
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t used_ GUARDED_BY(mu_) = 0;
  size_t reader_wants_ GUARDED_BY(mu_) = 0;  // non-zero while the reader sleeps
  bool writer_waiting_ GUARDED_BY(mu_) = false;
  bool writer_closed_ GUARDED_BY(mu_) = false;
  bool reader_closed_ GUARDED_BY(mu_) = false;
  Error writer_err_ GUARDED_BY(mu_);
};

}  // namespace quorvalis::binkp
