#include "binkp/inbox.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::binkp {

namespace {

::quorvalis::Result<std::int64_t> ParseNumber(std::string_view s) {
  auto v = ParseInt(s);
  bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  });
  if (!v || !digits) return Errorf("parsing %q: invalid syntax", s);
  return *v;
}

}  // namespace

Inbox::Inbox(Wire& wire, Outbox& outbox, const Config& config, Peer& peer, SessionSummary* summary)
    : wire_(wire), outbox_(outbox), cfg_(config), peer_(peer), summary_(summary) {}

Inbox::~Inbox() { Finish(/*abandon=*/true); }

void Inbox::Start() {
  confirmer_ = std::jthread([this](std::stop_token st) { ConfirmArrivals(std::move(st)); });
}

void Inbox::Finish(bool abandon) {
  {
    MutexLock lock(mu_);
    abandon_ = abandon;
  }
  // The confirmer settles what is queued before it ends.
  if (confirmer_.joinable()) {
    confirmer_.request_stop();
    confirmer_.join();
  }
  // Every handler is idle now: each file given to one has been waited for.
  std::vector<std::jthread> handlers;
  {
    MutexLock lock(mu_);
    handlers = std::move(handlers_);
    handlers_.clear();
  }
  for (auto& t : handlers) t.request_stop();
  handlers.clear();  // joins
}

Error Inbox::ReceiveBatch(size_t* received, bool* peer_closed) {
  peer_eob_ = false;
  Error err = ReceiveFrames(received, peer_closed);
  if (err.ok()) return SettleArrivals();
  // The confirmer closes the connection when it fails: its error is the
  // cause of whatever the read saw.
  MutexLock lock(mu_);
  return confirm_err_.failed() ? confirm_err_ : err;
}

Error Inbox::ReceiveFrames(size_t* received, bool* peer_closed) {
  for (;;) {
    if (peer_eob_ && outbox_.AllSettled()) return {};
    auto next = wire_.NextFrame();
    if (!next) {
      if (Is(next.error(), ErrEOF) && outbox_.AllSettled()) {
        *peer_closed = true;
        return {};
      }
      return next.error();
    }
    Frame f = std::move(*next);
    if (f.is_data) {
      // binkd ends an empty file with an empty data frame after its M_FILE;
      // it carries nothing.
      if (f.payload.empty()) continue;
      return Error::New("unexpected data frame outside a file transfer");
    }
    if (f.payload.empty()) return Error::New("empty command frame");
    std::string arg(f.argument());
    switch (static_cast<Command>(f.command())) {
      case Command::M_FILE: {
        bool counted = false;
        TRY(ReceiveOneFile(arg, &counted));
        if (counted) (*received)++;
        break;
      }
      case Command::M_EOB:
        peer_eob_ = true;
        break;
      case Command::M_GOT:
      case Command::M_SKIP: {
        auto words = Fields(arg);
        if (words.empty()) {
          return Errorf("malformed %s argument %q", CommandName(f.command()), arg);
        }
        outbox_.Settle(words[0], f.IsCommand(Command::M_GOT));
        break;
      }
      case Command::M_GET: {
        auto words = Fields(arg);
        if (words.size() < 4) return Errorf("malformed M_GET argument %q", arg);
        auto offset = ParseNumber(words[3]);
        if (!offset) return Errorf("malformed M_GET argument %q", arg);
        outbox_.Resend(words[0], *offset);
        break;
      }
      case Command::M_ERR:
      case Command::M_BSY:
        return PeerEnded(f);
      default:
        break;
    }
  }
}

Error Inbox::ReceiveOneFile(const std::string& arg, bool* counted) {
  auto words = Fields(arg);
  if (words.size() < 2) return Errorf("malformed M_FILE argument %q", arg);
  const std::string wire = words[0];
  InboundFile info;
  info.Name = DequoteFileName(wire);
  auto size = ParseNumber(words[1]);
  if (!size || *size < 0) {
    Error cause = size ? Error::New("negative size") : size.error();
    return Errorf("malformed M_FILE size in %q: %w", arg, cause);
  }
  info.Size = *size;
  std::int64_t mtime = 0;
  if (words.size() >= 3) {
    if (auto t = ParseNumber(words[2])) {
      mtime = *t;
      // The peer's number is echoed back as it came; the time itself is
      // kept within what a clock can hold.
      constexpr std::int64_t kMaxSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
      info.ModTime = TimePoint(std::chrono::seconds(std::clamp(mtime, -kMaxSeconds, kMaxSeconds)));
    }
  }

  info.Seq = ++received_seq_;
  {
    MutexLock lock(mu_);
    const size_t limit = static_cast<size_t>(std::max(cfg_.FilesInFlight, 1));
    while (in_hand_ >= limit && confirm_err_.ok()) cv_.Wait(mu_);
    if (confirm_err_.failed()) return confirm_err_;
    in_hand_++;
  }
  auto arrival = std::make_unique<Arrival>(std::move(info), wire, mtime);
  Arrival& a = *arrival;
  StartHandler(a);

  const std::string& name = a.info.Name;
  const std::int64_t want = a.info.Size;
  std::int64_t got = 0;
  Frame f;  // command frames only: data goes straight to the pipe
  Error pipe_err;
  auto deliver = [&](std::string_view piece) {
    got += static_cast<std::int64_t>(piece.size());
    pipe_err = a.pipe.Write(piece);
    return pipe_err;
  };
  while (got < want) {
    if (Error read_err = wire_.ReadFromConn(&f, deliver); read_err.failed()) {
      if (pipe_err.failed()) {
        GiveUp(a, pipe_err);
        MutexLock lock(mu_);
        if (a.err.failed()) return Errorf("handling received file %s: %w", name, a.err);
        return Errorf("deliver received data for %s: %w", name, pipe_err);
      }
      // The connection ending is no end of the file: the handler must not
      // take a truncated file for a whole one.
      Error err = Is(read_err, ErrEOF) ? Error(ErrUnexpectedEOF) : read_err;
      GiveUp(a, err);
      return err;
    }
    if (f.is_data) continue;
    if (f.payload.empty() || f.IsCommand(Command::M_FILE)) {
      GiveUp(a, Error::New("unexpected command frame mid-file"));
      return Errorf("unexpected command frame mid-transfer of %s", name);
    }
    switch (static_cast<Command>(f.command())) {
      case Command::M_EOB:
        GiveUp(a, Errorf("peer sent M_EOB before finishing %s (%d/%d bytes)", name, got, want));
        wire_.PutBack(std::move(f));
        return {};
      case Command::M_ERR:
      case Command::M_BSY:
        GiveUp(a, Errorf("peer ended the session during %s", name));
        return PeerEnded(f);
      default:
        // Answers to our own files, taken once this one is in.
        wire_.PutBack(std::exchange(f, Frame()));
        break;
    }
  }
  // The handler may still be at work (syncing the file, say): the confirmer
  // waits for it while this thread reads the next file.
  a.pipe.CloseWrite();
  {
    MutexLock lock(mu_);
    arrivals_.push_back(std::move(arrival));
    cv_.SignalAll();
  }
  *counted = true;
  return {};
}

void Inbox::GiveUp(Arrival& a, Error reader_end) {
  a.pipe.CloseWrite(std::move(reader_end));
  MutexLock lock(mu_);
  while (!a.done) cv_.Wait(mu_);
  in_hand_--;
  cv_.SignalAll();
}

Error Inbox::SettleArrivals() {
  MutexLock lock(mu_);
  while (in_hand_ != 0 && confirm_err_.ok()) cv_.Wait(mu_);
  return confirm_err_;
}

void Inbox::StartHandler(Arrival& a) {
  MutexLock lock(mu_);
  jobs_.push_back(&a);
  // Every file in hand has at most one thread, so these stay within
  // FilesInFlight.
  if (jobs_.size() > idle_handlers_) {
    handlers_.emplace_back([this](std::stop_token st) { RunHandlers(std::move(st)); });
  } else {
    handler_cv_.Signal();
  }
}

void Inbox::RunHandlers(std::stop_token st) {
  for (;;) {
    Arrival* a;
    {
      MutexLock lock(mu_);
      idle_handlers_++;
      const bool job = handler_cv_.Wait(mu_, st, [this] {
        mu_.AssertHeld();
        return !jobs_.empty();
      });
      idle_handlers_--;
      if (!job) return;
      a = jobs_.front();
      jobs_.pop_front();
    }
    Error err;
    try {
      err = peer_.ReceiveFile(a->info, a->pipe);
    } catch (const std::exception& e) {
      err = Errorf("unexpected exception: %s", e.what());
    } catch (...) {
      err = Error::New("unexpected exception");
    }
    a->pipe.CloseRead();
    MutexLock lock(mu_);
    a->err = std::move(err);
    a->done = true;
    cv_.SignalAll();
  }
}

void Inbox::ConfirmArrivals(std::stop_token st) {
  for (;;) {
    std::unique_ptr<Arrival> a;
    bool confirm;
    Error handler_err;
    {
      MutexLock lock(mu_);
      // Once stopped, what is queued is still settled, then the thread ends.
      const bool queued = cv_.Wait(mu_, st, [this] {
        mu_.AssertHeld();
        return !arrivals_.empty();
      });
      if (!queued) return;
      a = std::move(arrivals_.front());
      arrivals_.pop_front();
      confirm = !abandon_ && confirm_err_.ok();
      while (!a->done) cv_.Wait(mu_);
      handler_err = a->err;
    }
    Error err;
    if (confirm) {
      try {
        err = Confirm(*a, handler_err);
      } catch (const std::exception& e) {
        err = Errorf("handling received file %s: unexpected exception: %s", a->info.Name, e.what());
      } catch (...) {
        err = Errorf("handling received file %s: unexpected exception", a->info.Name);
      }
    }
    {
      MutexLock lock(mu_);
      in_hand_--;
      if (err.failed() && confirm_err_.ok()) confirm_err_ = err;
      cv_.SignalAll();
    }
    if (err.failed()) {
      outbox_.Stop();
      (void)wire_.Close();  // wakes the reading side, which then ends the session
    }
  }
}

Error Inbox::Confirm(Arrival& a, const Error& handler_err) {
  // The peer may delete the file once it has our M_GOT: confirm only what
  // the handler has taken (and, for the mailer, stored safely).
  if (handler_err.failed()) {
    return Errorf("handling received file %s: %w", a.info.Name, handler_err);
  }
  TRY(wire_.SendCommand(Command::M_GOT, Sprintf("%s %d %d", a.wire, a.info.Size, a.mtime)));
  {
    MutexLock lock(mu_);
    summary_->FilesReceived.push_back(a.info.Name);
  }
  if (Error err = peer_.FileReceived(a.info); err.failed()) {
    return Errorf("handling received file %s: %w", a.info.Name, err);
  }
  return {};
}

}  // namespace quorvalis::binkp
