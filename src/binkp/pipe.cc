#include "binkp/pipe.h"

#include <algorithm>
#include <cstring>

namespace quorvalis::binkp {

Pipe::Pipe(std::int64_t file_size)
    : capacity_(static_cast<size_t>(
          std::clamp<std::int64_t>(file_size, 4096, static_cast<std::int64_t>(kMaxCapacity)))),
      ring_(capacity_) {}

::quorvalis::Result<size_t> Pipe::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  MutexLock lock(mu_);
  if (used_ == 0 && !writer_closed_) {
    reader_wants_ = std::min({buf.size(), kWakeReaderAt, capacity_});
    while (used_ < reader_wants_ && !writer_closed_) reader_cv_.Wait(mu_);
    reader_wants_ = 0;
  }
  if (used_ == 0) {
    if (writer_err_.failed()) return writer_err_;
    return Error(ErrEOF);
  }
  size_t n = std::min(buf.size(), used_);
  size_t first = std::min(n, capacity_ - head_);
  std::memcpy(buf.data(), ring_.data() + head_, first);
  std::memcpy(buf.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  if (writer_waiting_) writer_cv_.Signal();
  return n;
}

Error Pipe::Write(std::string_view data) {
  MutexLock lock(mu_);
  while (!data.empty()) {
    if (reader_closed_) return Error::New("read/write on closed pipe");
    if (used_ == capacity_) {
      writer_waiting_ = true;
      while (used_ == capacity_ && !reader_closed_) writer_cv_.Wait(mu_);
      writer_waiting_ = false;
      continue;
    }
    size_t tail = (head_ + used_) % capacity_;
    size_t n = std::min({data.size(), capacity_ - used_, capacity_ - tail});
    std::memcpy(ring_.data() + tail, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (reader_wants_ != 0 && (used_ >= reader_wants_ || used_ == capacity_)) {
      reader_cv_.Signal();
    }
  }
  return {};
}

void Pipe::CloseWrite(Error err) {
  MutexLock lock(mu_);
  writer_closed_ = true;
  writer_err_ = std::move(err);
  reader_cv_.SignalAll();
}

void Pipe::CloseRead() {
  MutexLock lock(mu_);
  reader_closed_ = true;
  writer_cv_.SignalAll();
}

}  // namespace quorvalis::binkp
