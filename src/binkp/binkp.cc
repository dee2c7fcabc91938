#include "binkp/binkp.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/local_time.h"
#include "binkp/frame.h"
#include "binkp/handshake.h"
#include "binkp/inbox.h"
#include "binkp/outbox.h"
#include "binkp/wire.h"

namespace quorvalis::binkp {

namespace {

// How often the session's watcher looks at its time limits.
constexpr auto kTimerCheckEvery = std::chrono::milliseconds(250);

// One session: the handshake, then batches until neither side has more to
// send. Each batch sends on a thread of its own (the Outbox) while this
// thread receives (the Inbox); a watcher thread enforces the time limits.
class Session {
 public:
  Session(const Context& ctx, Stream& conn, const Config& config, Peer& peer, Role role,
          SessionSummary* summary)
      : ctx_(ctx),
        clock_(config.TimerClock != nullptr ? *config.TimerClock : SystemClock()),
        started_ms_(clock_.NowUnixMillis()),
        cfg_(config),
        peer_(peer),
        role_(role),
        summary_(summary),
        wire_(conn, clock_, config.Recorder),
        handshake_(wire_, config, peer),
        outbox_(wire_, summary),
        inbox_(wire_, outbox_, config, peer, summary) {}

  Error Run() {
    // Watcher: the context bounds the whole session, and the time limits
    // the handshake and any stretch without progress, by closing the
    // connection, which ends every read and write.
    Context watch = ctx_.WithCancel();
    const bool timed = cfg_.HandshakeTimeout.count() > 0 || cfg_.IdleTimeout.count() > 0;
    Error timed_out;
    std::jthread watcher([this, watch, timed, &timed_out](std::stop_token st) {
      std::stop_callback wake(st, [&watch] { watch.Cancel(); });
      while (!watch.Done()) {
        if (timed) {
          if (Error err = TimeLimitReached(); err.failed()) {
            timed_out = err;
            (void)wire_.Close();
            return;
          }
        }
        watch.Wait(timed ? std::chrono::nanoseconds(kTimerCheckEvery)
                         : std::chrono::nanoseconds(std::chrono::hours(1)));
      }
      if (ctx_.Done()) (void)wire_.Close();
    });
    Error err = RunUnwatched();
    watcher.request_stop();
    watcher.join();  // timed_out is the watcher's until here
    if (err.failed() && timed_out.failed()) return timed_out;
    if (err.failed() && ctx_.Done()) return ctx_.Err();
    return err;
  }

 private:
  // The limit that has run out, if any.
  Error TimeLimitReached() const {
    const std::int64_t now = wire_.NowMillis();
    auto ms = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    auto secs = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d);
    };
    if (cfg_.HandshakeTimeout.count() > 0 && !handshake_done_.load() &&
        now - started_ms_ >= ms(cfg_.HandshakeTimeout)) {
      return Error::New(
          Sprintf("binkp: handshake not completed within %v", secs(cfg_.HandshakeTimeout)),
          ErrTimedOut);
    }
    if (cfg_.IdleTimeout.count() > 0 && now - wire_.LastProgressMillis() >= ms(cfg_.IdleTimeout)) {
      return Error::New(Sprintf("binkp: no data moved for %v", secs(cfg_.IdleTimeout)),
                        ErrTimedOut);
    }
    return {};
  }

  Error RunUnwatched() {
    Error hs = handshake_.Run(role_);
    summary_->RemoteAddresses = handshake_.remote_addresses();
    if (hs.failed()) return Errorf("binkp: handshake: %w", hs);
    handshake_done_ = true;
    inbox_.Start();
    Error err = RunTransfer();
    // A failed session confirms nothing more: files kept but unconfirmed
    // are sent again by the peer.
    inbox_.Finish(/*abandon=*/err.failed());
    return err;
  }

  Error RunTransfer() {
    std::vector<OutboundFile> files = handshake_.TakeFiles();
    for (;;) {
      const size_t confirmed_before = outbox_.BeginBatch(std::move(files));
      Error send_err;
      bool send_failed_first = false;
      size_t received = 0;
      bool peer_closed = false;
      Error recv_err;
      {
        std::jthread sender([&] {
          try {
            send_err = outbox_.SendBatch();
          } catch (const std::exception& e) {
            send_err = Errorf("unexpected exception: %s", e.what());
          } catch (...) {
            send_err = Error::New("unexpected exception");
          }
          if (send_err.failed()) {
            send_failed_first = outbox_.NoteSendFailed();
            (void)wire_.Close();  // ends the receiving side too
          }
        });
        recv_err = inbox_.ReceiveBatch(&received, &peer_closed);
        if (recv_err.failed()) {
          outbox_.Stop();
          (void)wire_.Close();  // wakes a sender blocked on a peer that stopped reading
        }
      }  // joins the sender: send_err and send_failed_first are ours again
      if (send_err.failed() && send_failed_first) return Errorf("binkp: sending: %w", send_err);
      if (recv_err.failed()) return Errorf("binkp: receiving: %w", recv_err);
      if (send_err.failed()) return Errorf("binkp: sending: %w", send_err);
      // A batch moved something when the peer confirmed one of our files or
      // we received one; files the peer skipped wait for a later session.
      const bool moved = outbox_.confirmed() > confirmed_before || received > 0;
      if (peer_closed || !handshake_.peer_binkp11() || !moved) return {};
      files = peer_.RescanOutboundFiles();
    }
  }

  Context ctx_;
  const Clock& clock_;
  const std::int64_t started_ms_;
  std::atomic<bool> handshake_done_{false};
  const Config& cfg_;
  Peer& peer_;
  Role role_;
  SessionSummary* summary_;
  Wire wire_;
  Handshake handshake_;
  Outbox outbox_;
  Inbox inbox_;
};

// Lets the peer close first, so that our last frames are not lost to a reset.
void WaitForPeerToCloseFirst(TcpStream& conn) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + closeGracePeriod);
  char buf[4096];
  while (conn.Read(buf).ok()) {
  }
}

}  // namespace

std::optional<std::string> Peer::PasswordFor(const std::vector<std::string>&) {
  return std::nullopt;
}

std::optional<std::vector<OutboundFile>> Peer::OutboundFilesFor(const std::vector<std::string>&) {
  return std::nullopt;
}

std::vector<OutboundFile> Peer::RescanOutboundFiles() { return {}; }

Error Peer::ReceiveFile(const InboundFile&, mail::ByteReader& data) {
  char buf[32768];
  while (data.Read(buf).ok()) {
  }
  return {};
}

Error Peer::FileReceived(const InboundFile&) { return {}; }

std::string FormatTimeLine(TimePoint t) {
  return FormatTime("%a, %d %b %Y %H:%M:%S %z", t, Zone::Local());
}

Error Dial(const Context& ctx, std::string_view address, const Config& config, Peer& peer,
           SessionSummary* summary) {
  if (config.OurAddresses.empty())
    return Errorf("binkp: dial %s: no OurAddresses configured", address);
  // Connecting is part of the handshake's time.
  Context dial_ctx =
      config.HandshakeTimeout.count() > 0 ? ctx.WithTimeout(config.HandshakeTimeout) : ctx;
  auto conn = quorvalis::Dial(dial_ctx, address);
  if (!conn) return Errorf("binkp: dial %s: %w", address, conn.error());
  TcpStream stream(**conn);
  Session session(ctx, stream, config, peer, Role::kOriginator, summary);
  Error err = session.Run();
  if (err.ok()) WaitForPeerToCloseFirst(stream);
  (void)(*conn)->Close();
  return err;
}

Error DialStream(const Context& ctx, Stream& conn, const Config& config, Peer& peer,
                 SessionSummary* summary) {
  if (config.OurAddresses.empty()) return Error::New("binkp: dial: no OurAddresses configured");
  Session session(ctx, conn, config, peer, Role::kOriginator, summary);
  return session.Run();
}

Error Answer(const Context& ctx, Stream& conn, const Config& config, Peer& peer,
             SessionSummary* summary) {
  if (config.OurAddresses.empty()) return Error::New("binkp: answer: no OurAddresses configured");
  Session session(ctx, conn, config, peer, Role::kAnswerer, summary);
  return session.Run();
}

Error Answer(const Context& ctx, TcpConn& conn, const Config& config, Peer& peer,
             SessionSummary* summary) {
  TcpStream stream(conn);
  return Answer(ctx, stream, config, peer, summary);
}

}  // namespace quorvalis::binkp
