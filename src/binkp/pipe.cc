/*
 * Moves bytes through a fixed ring in which head_ and used_ mark the readable part. Write copies
 * into free space and then raises used_; NextPiece lends out a view and Consume frees it once the
 * reader has finished with it. Closing either end wakes the other, and bytes already in the ring
 * are delivered before the end or the writer's error.
 */
#include "binkp/pipe.h"

#include <algorithm>
#include <cstring>

namespace quorvalis::binkp {

// A 100-byte file gets a 4096-byte ring, and a 10 MiB file gets 512 KiB.
Pipe::Pipe(std::int64_t file_size)
    : capacity_(static_cast<size_t>(
          std::clamp<std::int64_t>(file_size, 4096, static_cast<std::int64_t>(kMaxCapacity)))),
      ring_(new char[capacity_]) {}

::quorvalis::Result<std::string_view> Pipe::NextPiece(size_t want, size_t most) {
  MutexLock lock(mu_);
  if (used_ == 0 && !writer_closed_) {
    // The capacity bound matters: a reader waiting for more than the ring holds would never wake
    // while the writer stays open.
    reader_wants_ = std::min({want, kWakeReaderAt, capacity_});
    while (used_ < reader_wants_ && !writer_closed_) reader_cv_.Wait(mu_);
    reader_wants_ = 0;
  }
  if (used_ == 0) {
    if (writer_err_.failed()) return writer_err_;
    return Error(ErrEOF);
  }
  // A view cannot cross the ring's end: with capacity 4096, head_ 4000 and used_ 200, it covers 96
  // bytes and the next call gives the other 104.
  return std::string_view(ring_.get() + head_, std::min({most, used_, capacity_ - head_}));
}

void Pipe::Consume(size_t n) {
  MutexLock lock(mu_);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  if (writer_waiting_) writer_cv_.Signal();
}

::quorvalis::Result<size_t> Pipe::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  size_t done = 0;
  // At most two pieces: the ring may wrap.
  while (done < buf.size()) {
    auto piece = NextPiece(buf.size() - done, buf.size() - done);
    if (!piece) {
      if (done > 0) break;
      return piece.error();
    }
    std::memcpy(buf.data() + done, piece->data(), piece->size());
    Consume(piece->size());
    done += piece->size();
    MutexLock lock(mu_);
    // Returns what it has once the ring is empty; another NextPiece would sleep with bytes already
    // in hand.
    if (used_ == 0) break;
  }
  return done;
}

::quorvalis::Result<std::int64_t> Pipe::ForEachChunk(
    const std::function<Error(std::string_view)>& fn, size_t /*chunk*/) {
  std::int64_t total = 0;
  for (;;) {
    // Pieces of a quarter ring at most: the writer fills the rest while the
    // handler writes one out.
    auto piece = NextPiece(capacity_, std::max<size_t>(capacity_ / 4, 4096));
    if (!piece) {
      if (Is(piece.error(), ErrEOF)) return total;
      return piece.error();
    }
    TRY(fn(*piece));
    // Only now may the writer reuse this space, since fn was reading the ring itself.
    Consume(piece->size());
    total += static_cast<std::int64_t>(piece->size());
  }
}

Error Pipe::Write(std::string_view data) {
  while (!data.empty()) {
    size_t tail = 0;
    size_t n = 0;
    {
      MutexLock lock(mu_);
      if (reader_closed_) return Error::New("read/write on closed pipe");
      if (used_ == capacity_) {
        writer_waiting_ = true;
        while (used_ == capacity_ && !reader_closed_) writer_cv_.Wait(mu_);
        writer_waiting_ = false;
        // Starts over after the wait, so a reader that closed meanwhile is noticed before anything
        // is copied.
        continue;
      }
      tail = (head_ + used_) % capacity_;
      n = std::min({data.size(), capacity_ - used_, capacity_ - tail});
    }
    // Needs no lock: Consume moves head_ forward and lowers used_ by the same amount, so tail
    // stays where it was.
    std::memcpy(ring_.get() + tail, data.data(), n);
    data.remove_prefix(n);
    MutexLock lock(mu_);
    used_ += n;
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
