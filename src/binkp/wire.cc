/*
 * Turns frames into bytes on the connection and back. Both directions pass through progress_,
 * which notes when bytes moved, and reads also go through reader_'s buffer. A group of outgoing
 * frames is encoded into one string, written once and then recorded; an incoming data frame is
 * either read whole or handed on piece by piece. NextFrame serves frames put back before it
 * touches the connection.
 */
#include "binkp/wire.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace quorvalis::binkp {

namespace {
constexpr std::string_view kSend = "send";
constexpr std::string_view kRecv = "recv";
}  // namespace

OutFrame CommandFrame(Command c, std::string_view arg) {
  std::string payload(1, static_cast<char>(c));
  payload += arg;
  return {false, payload};
}

Error PeerEnded(const Frame& f) {
  const std::string arg(f.argument());
  if (f.IsCommand(Command::M_ERR)) return Errorf("peer reported error: %s", arg);
  if (f.IsCommand(Command::M_BSY)) return Errorf("peer busy: %s", arg);
  return {};
}

Wire::Wire(Stream& conn, const Clock& clock, SessionRecorder* recorder)
    : conn_(conn), clock_(clock), recorder_(recorder), last_progress_ms_(clock.NowUnixMillis()) {}

::quorvalis::Result<size_t> Wire::ProgressStream::Read(std::span<char> buf) {
  auto n = wire_.conn_.Read(buf);
  // A read that returns no bytes is not progress.
  if (n && *n > 0) wire_.Touch(wire_.clock_.NowUnixMillis());
  return n;
}

// A write counts from when it began (the time is taken before the peer can
// have the bytes, so a clock read after they arrived cannot count).
Error Wire::ProgressStream::Write(std::string_view data) {
  const std::int64_t began = wire_.clock_.NowUnixMillis();
  Error err = wire_.conn_.Write(data);
  if (err.ok() && !data.empty()) wire_.Touch(began);
  return err;
}

::quorvalis::Result<size_t> Wire::BufReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  // With nothing buffered, a request of 64 KiB or more goes straight to the caller's memory and
  // saves a copy.
  if (pos_ == end_ && out.size() >= buf_.size()) return in_.Read(out);
  // May return less than asked: with 10 bytes buffered, a request for 100 gets 10.
  std::string_view got = TRY(Next(out.size()));
  std::memcpy(out.data(), got.data(), got.size());
  return got.size();
}

::quorvalis::Result<std::string_view> Wire::BufReader::Next(size_t n) {
  // Refills only when everything buffered has been handed out, so unread bytes are never
  // overwritten; views from earlier calls become invalid here.
  if (pos_ == end_) {
    auto got = in_.Read(buf_);
    if (!got) return got.error();
    pos_ = 0;
    end_ = *got;
  }
  size_t k = std::min(n, end_ - pos_);
  std::string_view out(buf_.data() + pos_, k);
  pos_ += k;
  return out;
}

void Wire::Touch(std::int64_t at_ms) {
  // A failed exchange reloads seen, so the loop ends once the stored time is at_ms or later. If a
  // read was noted at 5000, a write that began at 3000 leaves it at 5000.
  std::int64_t seen = last_progress_ms_.load(std::memory_order_relaxed);
  while (seen < at_ms &&
         !last_progress_ms_.compare_exchange_weak(seen, at_ms, std::memory_order_relaxed)) {
  }
}

Error Wire::WriteLocked(const std::vector<OutFrame>& frames) {
  // All frames are encoded before any is written, so an encoding failure sends nothing.
  std::string out;
  for (const auto& [is_data, payload] : frames) {
    if (is_data) {
      out += TRY(EncodeDataFrame(payload));
    } else {
      // The payload must hold at least the command byte, as CommandFrame ensures.
      out += TRY(EncodeCommandFrame(static_cast<Command>(payload[0]),
                                    std::string_view(payload).substr(1)));
    }
  }
  if (Error err = progress_.Write(out); err.failed()) {
    return Errorf("binkp: write frame: %w", err);
  }
  // Recorded only after the write succeeded, and still under write_mu_, so sent frames are
  // recorded in the order they were written.
  if (recorder_ != nullptr) {
    for (const auto& [is_data, payload] : frames) {
      recorder_->RecordFrame(kSend, FrameLine(is_data, payload));
    }
  }
  return {};
}

Error Wire::Write(const std::vector<OutFrame>& frames) {
  MutexLock lock(write_mu_);
  return WriteLocked(frames);
}

// Takes write_mu_ itself, so a caller already holding it must use WriteLocked.
Error Wire::SendCommand(Command c, std::string_view arg) { return Write({CommandFrame(c, arg)}); }

Error Wire::ReadFromConn(Frame* f) {
  TRY(ReadFrame(reader_, f));
  if (recorder_ != nullptr) recorder_->RecordFrame(kRecv, FrameLine(f->is_data, f->payload));
  return {};
}

Error Wire::ReadFromConn(Frame* f, const std::function<Error(std::string_view)>& data) {
  FrameHeader h = TRY(ReadFrameHeader(reader_));
  if (!h.is_data) {
    TRY(ReadFramePayload(reader_, h, f));
    if (recorder_ != nullptr) recorder_->RecordFrame(kRecv, FrameLine(false, f->payload));
    return {};
  }
  f->is_data = true;
  f->payload.clear();
  // A 10000-byte payload with 4000 bytes buffered arrives as a piece of 4000, then one or more for
  // the other 6000. An empty payload makes no call to data.
  for (size_t left = h.length; left > 0;) {
    auto piece = reader_.Next(left);
    if (!piece) return FramePayloadError(piece.error());
    // Stopping here leaves the rest of the payload unread, so the next read would not start at a
    // frame header.
    TRY(data(*piece));
    left -= piece->size();
  }
  if (recorder_ != nullptr) recorder_->RecordFrame(kRecv, DataFrameLine(h.length));
  return {};
}

::quorvalis::Result<Frame> Wire::ReadFromConn() {
  Frame f;
  TRY(ReadFromConn(&f));
  return f;
}

::quorvalis::Result<Frame> Wire::NextFrame() {
  // Frames put back come out oldest first and are not recorded again, as that happened when they
  // were first read.
  if (!unread_.empty()) {
    Frame f = std::move(unread_.front());
    unread_.pop_front();
    return f;
  }
  return ReadFromConn();
}

}  // namespace quorvalis::binkp
