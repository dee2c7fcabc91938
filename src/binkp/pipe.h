// Pipe: hands a received file's data from the session's reading thread to
// the thread that runs its handler, through a byte ring. Either side sleeps
// only when it cannot go on (the reader on too little data, the writer on a
// full ring) and is woken only then, so a large file costs a copy per frame
// rather than a wake-up per frame.
//
// Thread-safety: one writing thread (Write, CloseWrite) and one reading
// thread (Read, CloseRead); every field is guarded by the pipe's mutex.
#pragma once

#include <cstdint>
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
  std::vector<char> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t used_ GUARDED_BY(mu_) = 0;
  size_t reader_wants_ GUARDED_BY(mu_) = 0;  // non-zero while the reader sleeps
  bool writer_waiting_ GUARDED_BY(mu_) = false;
  bool writer_closed_ GUARDED_BY(mu_) = false;
  bool reader_closed_ GUARDED_BY(mu_) = false;
  Error writer_err_ GUARDED_BY(mu_);
};

}  // namespace quorvalis::binkp
