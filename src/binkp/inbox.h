// Inbox: the frames we receive once the handshake is done, and the files in
// them. The reading thread takes every frame: the peer's answers to our files
// go to the Outbox; each received file goes through a Pipe to its handler
// (Peer::ReceiveFile) on a thread of the handler pool while the reading
// thread goes on to the next frame; the confirmer sends each file's M_GOT and
// then calls Peer::FileReceived.
//
// Thread contract:
//   - The reading thread (the session's own) calls Start, ReceiveBatch and
//     Finish, and alone writes into the pipes.
//   - A handler thread runs Peer::ReceiveFile for one file at a time and
//     reads its pipe. Up to Config::FilesInFlight files are in hand at once
//     (from M_FILE until settled); the pool never has more threads than
//     that, and threads are kept for the session.
//   - The confirmer thread takes the files received whole in the order they
//     arrived, waits for each one's handler to return, and only then, if the
//     handler succeeded, writes its M_GOT and calls Peer::FileReceived. So:
//     M_GOTs go out in arrival order; a file's M_GOT follows the return of
//     its own handler (which, for the mailer, has synced its data); a file
//     cut short by the peer is never confirmed; after the first failure
//     (a handler's, FileReceived's, or a write's) nothing more is confirmed,
//     the confirmer stops the Outbox and closes the connection, and the
//     session ends with that failure; files kept but unconfirmed are sent
//     again by the peer in a later session.
//   - Finish(abandon) settles the files still queued (confirming them unless
//     abandon) and joins every thread the Inbox started.
//   - mu_ guards the queues, the counters, the first failure and the
//     summary's FilesReceived; an Arrival's `err` and `done` are written by
//     its handler under mu_ and read under mu_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "binkp/outbox.h"
#include "binkp/pipe.h"
#include "binkp/wire.h"

namespace quorvalis::binkp {

class Inbox {
 public:
  Inbox(Wire& wire, Outbox& outbox, const Config& config, Peer& peer, SessionSummary* summary);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Starts the confirmer.
  void Start() EXCLUDES(mu_);
  // Receives until the batch ends: the peer's M_EOB came, every file we
  // offered is settled, and every file received in the batch is confirmed.
  // *received counts the files received whole; *peer_closed is set when the
  // peer hung up where it may.
  Error ReceiveBatch(size_t* received, bool* peer_closed) EXCLUDES(mu_);
  // Ends the confirmer and the handlers; files still queued are confirmed
  // unless abandon. Idempotent.
  void Finish(bool abandon) EXCLUDES(mu_);

 private:
  // A received file from its M_FILE until it is confirmed or given up.
  struct Arrival {
    Arrival(InboundFile i, std::string w, std::int64_t m)
        : info(std::move(i)), wire(std::move(w)), mtime(m), pipe(info.Size) {}
    InboundFile info;
    std::string wire;
    std::int64_t mtime;  // as the peer sent it, for the M_GOT
    Pipe pipe;
    Error err;          // the handler's (under the Inbox's mu_)
    bool done = false;  // the handler has returned (under the Inbox's mu_)
  };

  Error ReceiveFrames(size_t* received, bool* peer_closed) EXCLUDES(mu_);
  // From an M_FILE to the file's last byte; *counted when it came whole.
  Error ReceiveOneFile(const std::string& arg, bool* counted) EXCLUDES(mu_);
  // Waits until the handler of a file cut short has returned; the file is
  // settled without a confirmation.
  void GiveUp(Arrival& a, Error reader_end) EXCLUDES(mu_);
  // Waits until every file handed to the confirmer is confirmed or failed.
  Error SettleArrivals() EXCLUDES(mu_);

  void StartHandler(Arrival& a) EXCLUDES(mu_);
  void RunHandlers(std::stop_token st) EXCLUDES(mu_);
  void ConfirmArrivals(std::stop_token st) EXCLUDES(mu_);
  Error Confirm(Arrival& a, const Error& handler_err) EXCLUDES(mu_);

  Wire& wire_;
  Outbox& outbox_;
  const Config& cfg_;
  Peer& peer_;
  SessionSummary* const summary_;
  std::uint64_t received_seq_ = 0;  // the reading thread's
  bool peer_eob_ = false;           // the reading thread's, per batch

  Mutex mu_;
  // Signalled when a handler returns, a file is queued or settled, or a
  // failure is noted.
  CondVar cv_;
  CondVar handler_cv_;                                             // signalled when a job is queued
  std::deque<std::unique_ptr<Arrival>> arrivals_ GUARDED_BY(mu_);  // whole, awaiting the confirmer
  size_t in_hand_ GUARDED_BY(mu_) = 0;  // files begun and not yet settled
  Error confirm_err_ GUARDED_BY(mu_);   // the first failure to confirm; ends the session
  bool abandon_ GUARDED_BY(mu_) = false;
  std::deque<Arrival*> jobs_ GUARDED_BY(mu_);  // waiting for a handler thread
  std::vector<std::jthread> handlers_ GUARDED_BY(mu_);
  size_t idle_handlers_ GUARDED_BY(mu_) = 0;
  std::jthread confirmer_;  // started and joined by the reading thread
};

}  // namespace quorvalis::binkp
