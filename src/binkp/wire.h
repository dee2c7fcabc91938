// The session's connection as frames: every part of a session (handshake,
// outbox, inbox) reads and writes through one Wire. It writes whole frames
// under one lock, records each frame in the transcript, buffers reads, and
// notes when bytes last moved (the idle limit is measured from that).
//
// Thread-safety: writes may come from any thread (the sender, the confirmer,
// the reading thread); a caller that must keep several writes together (a
// file's M_FILE and its data) holds write_mu() across them. Reads, and the
// frames put back for reading again, belong to the session's reading thread
// alone. Close may be called from any thread and ends every read and write.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "binkp/frame.h"

namespace quorvalis::binkp {

// A frame to write: data (true) or a command whose first byte is the command
// number.
using OutFrame = std::pair<bool, std::string>;
OutFrame CommandFrame(Command c, std::string_view arg);

// The peer's M_ERR or M_BSY as the error that ends the session; success for
// any other frame.
Error PeerEnded(const Frame& f);

class Wire {
 public:
  Wire(Stream& conn, const Clock& clock, SessionRecorder* recorder);
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  Mutex& write_mu() RETURN_CAPABILITY(write_mu_) { return write_mu_; }
  // Writes the frames in one write.
  Error WriteLocked(const std::vector<OutFrame>& frames) REQUIRES(write_mu_);
  Error Write(const std::vector<OutFrame>& frames) EXCLUDES(write_mu_);
  Error SendCommand(Command c, std::string_view arg) EXCLUDES(write_mu_);

  // Reading thread only: the next frame from the connection into *f (its
  // storage reused), ignoring frames put back.
  Error ReadFromConn(Frame* f);
  ::quorvalis::Result<Frame> ReadFromConn();
  // Reading thread only: as ReadFromConn(f), except that a data frame's
  // payload goes to `data` a piece at a time, as views of the read buffer
  // valid during the call, instead of into f (left with an empty payload):
  // a file's bytes are then not copied on their way to its handler. A
  // failure of `data` ends the read with that failure.
  Error ReadFromConn(Frame* f, const std::function<Error(std::string_view)>& data);
  // Reading thread only: a frame put back first, else the next one read.
  ::quorvalis::Result<Frame> NextFrame();
  // Reading thread only: f is read again, after any put back before it.
  void PutBack(Frame f) { unread_.push_back(std::move(f)); }

  Error Close() { return conn_.Close(); }

  // Unix milliseconds on the session's clock: now, and the last time bytes
  // moved either way.
  std::int64_t NowMillis() const { return clock_.NowUnixMillis(); }
  std::int64_t LastProgressMillis() const {
    return last_progress_ms_.load(std::memory_order_relaxed);
  }

 private:
  // The connection, noting the time of every read or write that moved bytes.
  class ProgressStream final : public mail::ByteReader, public mail::ByteWriter {
   public:
    explicit ProgressStream(Wire& wire) : wire_(wire) {}
    ::quorvalis::Result<size_t> Read(std::span<char> buf) override;
    Error Write(std::string_view data) override;

   private:
    Wire& wire_;
  };
  // Buffered reads from the connection: frames are small and many.
  class BufReader final : public mail::ByteReader {
   public:
    explicit BufReader(mail::ByteReader& in) : in_(in), buf_(64 * 1024) {}
    ::quorvalis::Result<size_t> Read(std::span<char> out) override;
    // At most n buffered bytes (reading more when none are), as a view
    // valid until the next read.
    ::quorvalis::Result<std::string_view> Next(size_t n);

   private:
    mail::ByteReader& in_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
  };

  // Only ever forward: a long write must not hide the reads made meanwhile.
  void Touch(std::int64_t at_ms);

  Stream& conn_;
  const Clock& clock_;
  SessionRecorder* const recorder_;
  std::atomic<std::int64_t> last_progress_ms_;
  ProgressStream progress_{*this};
  BufReader reader_{progress_};
  std::deque<Frame> unread_;  // the reading thread's
  Mutex write_mu_;
};

}  // namespace quorvalis::binkp
