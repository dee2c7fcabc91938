/*
 * Sends a batch's files in list order, then waits until each is settled, sending a file again from
 * an offset when asked. The sender and the thread calling Settle and Resend meet in pending_sent_,
 * resends_ and current_wire_, all under mu_: those calls update them, raise abort_current_ to cut
 * short the file being written, and wake the sender through cv_. BeginBatch must come first, and
 * files_ must not change while SendBatch runs, because pending entries refer to files by index.
 */
#include "binkp/outbox.h"

#include <chrono>

#include "base/format.h"

namespace quorvalis::binkp {

size_t Outbox::BeginBatch(std::vector<OutboundFile> files) {
  MutexLock lock(mu_);
  files_ = std::move(files);
  // The totals run on across batches, while the flags and queue below start afresh.
  expected_ += files_.size();
  stopping_ = false;
  send_failed_ = false;
  resends_.clear();
  return confirmed_;
}

Error Outbox::SendBatch() {
  for (size_t i = 0; i < files_.size(); i++) TRY(SendOneFile(i, 0, false));
  for (;;) {
    size_t index;
    ResendJob job;
    {
      MutexLock lock(mu_);
      while (!stopping_ && resends_.empty() && !pending_sent_.empty()) cv_.Wait(mu_);
      if (stopping_) return {};
      // Awake with no stop and no resend queued means pending_sent_ is empty, so the batch can
      // end.
      if (resends_.empty()) break;
      job = resends_.front();
      resends_.pop_front();
      auto it = pending_sent_.find(job.wire);
      // The file may have been settled after this request was queued; the request is then dropped.
      if (it == pending_sent_.end()) continue;
      index = it->second.index;
    }
    TRY(SendOneFile(index, job.offset, true));
  }
  return wire_.SendCommand(Command::M_EOB, "");
}

void Outbox::Settle(const std::string& wire, bool confirmed) {
  MutexLock lock(mu_);
  auto it = pending_sent_.find(wire);
  // A repeated or unknown name changes nothing, so one pending entry is never counted twice.
  if (it == pending_sent_.end()) return;
  if (confirmed) {
    summary_->FilesSent.push_back(it->second.name);
    confirmed_++;
  }
  settled_++;
  if (current_wire_ == wire) abort_current_ = true;
  pending_sent_.erase(it);
  cv_.SignalAll();
}

void Outbox::Resend(const std::string& wire, std::int64_t offset) {
  MutexLock lock(mu_);
  if (pending_sent_.count(wire) == 0) return;
  resends_.push_back(ResendJob{wire, offset});
  if (current_wire_ == wire) abort_current_ = true;
  cv_.SignalAll();
}

bool Outbox::AllSettled() {
  MutexLock lock(mu_);
  return settled_ >= expected_;
}

size_t Outbox::confirmed() {
  MutexLock lock(mu_);
  return confirmed_;
}

void Outbox::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  cv_.SignalAll();
}

bool Outbox::NoteSendFailed() {
  MutexLock lock(mu_);
  // When another part failed first, its close is what made this write fail:
  // the first failure is the one to report.
  if (!stopping_) send_failed_ = true;
  return send_failed_;
}

bool Outbox::CurrentAborted() {
  MutexLock lock(mu_);
  if (!abort_current_ && !stopping_) return false;
  current_wire_.clear();
  return true;
}

Error Outbox::SendOneFile(size_t index, std::int64_t offset, bool resend) {
  OutboundFile& f = files_[index];
  const std::string wire = QuoteFileName(f.Name);
  // A resend from 0 has to seek too, because the earlier pass moved the source's read position.
  if (resend || offset != 0) {
    auto* seeker = dynamic_cast<mail::Seeker*>(f.Data.get());
    Error err = seeker != nullptr ? seeker->Seek(offset) : Error::New("source cannot seek");
    if (err.failed() || offset > f.Size || offset < 0) {
      // Cannot resume: leave the file for a later session.
      Settle(wire, false);
      return {};
    }
  }
  {
    MutexLock lock(mu_);
    // Registered before M_FILE goes out: Settle and Resend ignore a name that has no entry, so a
    // quick answer would be lost.
    if (!resend) pending_sent_[wire] = Pending{f.Name, index};
    current_wire_ = wire;
    abort_current_ = false;
  }
  std::int64_t mtime =
      std::chrono::duration_cast<std::chrono::seconds>(f.ModTime.time_since_epoch()).count();
  // The file's frames go out together: nothing else is written between them.
  MutexLock write_lock(wire_.write_mu());
  TRY(wire_.WriteLocked(
      {CommandFrame(Command::M_FILE, Sprintf("%s %d %d %d", wire, f.Size, mtime, offset))}));
  return SendData(f, offset);
}

Error Outbox::SendData(OutboundFile& f, std::int64_t offset) {
  // Counting starts at offset so that the total compares with the full size: a 1000-byte file
  // resumed at 400 must yield 600 more bytes.
  std::int64_t sent = offset;
  if (f.Size == offset) {
    // binkd completes a file only on a data frame, so an empty remainder
    // still gets one (empty) frame.
    TRY(wire_.WriteLocked({{true, std::string()}}));
  }
  std::string buf(kMaxFramePayload, '\0');
  for (;;) {
    // Checked before each read, so at most one more data frame follows a settle, resend or stop.
    if (CurrentAborted()) return {};
    if (f.Data == nullptr) break;
    auto n = f.Data->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return Errorf("read outbound file %s: %w", f.Name, n.error());
    }
    sent += static_cast<std::int64_t>(*n);
    TRY(wire_.WriteLocked({{true, buf.substr(0, *n)}}));
  }
  {
    MutexLock lock(mu_);
    current_wire_.clear();
  }
  if (sent != f.Size) {
    return Errorf("outbound file %s: sent %d bytes, want %d", f.Name, sent, f.Size);
  }
  return {};
}

}  // namespace quorvalis::binkp
