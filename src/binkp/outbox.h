// Outbox: the files we send. A batch offers every file (M_FILE and its data),
// answers the peer's M_GET (send again from an offset) and M_SKIP (leave it
// for a later session), and ends with M_EOB once each file is confirmed
// (M_GOT) or skipped.
//
// Thread-safety: SendBatch runs on the batch's sender thread; Settle and
// Resend come from the session's reading thread as the peer's frames arrive;
// Stop from whichever thread saw the session fail. BeginBatch and the
// counters are the session thread's, between batches. mu_ guards the batch's
// shared state and the summary's FilesSent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "binkp/wire.h"

namespace quorvalis::binkp {

class Outbox {
 public:
  Outbox(Wire& wire, SessionSummary* summary) : wire_(wire), summary_(summary) {}

  // Starts a batch of files (before its sender thread starts); returns how
  // many files the peer had confirmed before it.
  size_t BeginBatch(std::vector<OutboundFile> files) EXCLUDES(mu_);
  // Sends the batch through to its M_EOB, or until Stop.
  Error SendBatch() EXCLUDES(mu_);

  // The peer settled a file by its wire name: confirmed (M_GOT) or skipped.
  void Settle(const std::string& wire, bool confirmed) EXCLUDES(mu_);
  // The peer asked for a file again from offset (M_GET).
  void Resend(const std::string& wire, std::int64_t offset) EXCLUDES(mu_);
  // Every file offered so far in the session is settled.
  bool AllSettled() EXCLUDES(mu_);
  size_t confirmed() EXCLUDES(mu_);

  // The session is ending: the sender stops at its next step.
  void Stop() EXCLUDES(mu_);
  // The sender failed; true when it failed first (not because another part
  // of the session stopped it and closed the connection under it).
  bool NoteSendFailed() EXCLUDES(mu_);

 private:
  struct Pending {
    std::string name;  // decoded
    size_t index;      // in the batch's file list
  };
  struct ResendJob {
    std::string wire;
    std::int64_t offset;
  };

  Error SendOneFile(size_t index, std::int64_t offset, bool resend) EXCLUDES(mu_);
  Error SendData(OutboundFile& f, std::int64_t offset) REQUIRES(wire_.write_mu()) EXCLUDES(mu_);
  // The file now being sent was settled or asked for again: its data stops.
  bool CurrentAborted() EXCLUDES(mu_);

  Wire& wire_;
  SessionSummary* const summary_;
  // The batch's files: set before its sender starts, then the sender's.
  std::vector<OutboundFile> files_;

  Mutex mu_;
  CondVar cv_;  // signalled on every change the sender waits for
  std::map<std::string, Pending> pending_sent_ GUARDED_BY(mu_);  // by wire name, awaiting M_GOT
  std::deque<ResendJob> resends_ GUARDED_BY(mu_);
  std::string current_wire_ GUARDED_BY(mu_);
  bool abort_current_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool send_failed_ GUARDED_BY(mu_) = false;
  size_t expected_ GUARDED_BY(mu_) = 0;   // files offered in the session
  size_t confirmed_ GUARDED_BY(mu_) = 0;  // of them confirmed
  size_t settled_ GUARDED_BY(mu_) = 0;    // of them confirmed or skipped
};

}  // namespace quorvalis::binkp
