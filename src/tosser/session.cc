// Poll and Answer: one BinkP session each, wired to the tosser.
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"
#include "tosser/points.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {

namespace {

// The session's time limits, from the stores' settings.
// Messages the packet left out are named in the log, so the sysop can see
// what a link did not get.
void logRefused(const Stores& stores, const config::BinkpUplink& link, const outboundBundle& b) {
  if (stores.log == nullptr) return;
  for (const auto& line : b.refused) {
    stores.log->Warn(
        "%s", safeForLog(Sprintf("packing mail for %s (%s): %s", link.address, link.host, line)));
  }
}

void applyLimits(binkp::Config& cfg, const SessionLimits& limits) {
  cfg.HandshakeTimeout = limits.handshake;
  cfg.IdleTimeout = limits.idle;
  cfg.TimerClock = limits.clock;
}

std::unique_ptr<binkplog::Recorder> beginTranscript(binkplog::Store* store,
                                                    std::string_view direction,
                                                    std::string_view address,
                                                    std::string_view host) {
  if (!store) return nullptr;
  auto rec = store->Begin(direction, address, host);
  if (!rec) return nullptr;
  return std::move(*rec);
}

void finishTranscript(binkplog::Recorder* rec, const Error& err) {
  if (!rec) return;
  if (err.failed()) {
    (void)rec->Finish("error", err.Text());
  } else {
    (void)rec->Finish("ok", "");
  }
}

// Links whose mail a session is sending now: a poll and a call from the same
// link at the same moment must not both send the same unsent messages.
class SendingClaim {
 public:
  explicit SendingClaim(std::string link) : link_(std::move(link)) {
    std::lock_guard lock(mu());
    held_ = links().insert(link_).second;
  }
  ~SendingClaim() {
    if (!held_) return;
    std::lock_guard lock(mu());
    links().erase(link_);
  }
  SendingClaim(const SendingClaim&) = delete;
  SendingClaim& operator=(const SendingClaim&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& links() {
    static std::set<std::string> s;
    return s;
  }
  std::string link_;
  bool held_ = false;
};

// Received files kept safe at once: overlapping their disk syncs is what
// lets many small files arrive quickly.
constexpr int kFilesInFlight = 16;

// Received files wait here between being kept safe (before M_GOT) and being
// tossed (after it). Several are in hand at once, from different threads,
// each under its number in the session.
class receivedQueue {
 public:
  void put(std::uint64_t seq, SpooledFile f) {
    std::lock_guard lock(mu_);
    files_.insert_or_assign(seq, std::move(f));
  }
  std::optional<SpooledFile> take(std::uint64_t seq) {
    std::lock_guard lock(mu_);
    auto it = files_.find(seq);
    if (it == files_.end()) return std::nullopt;
    SpooledFile f = std::move(it->second);
    files_.erase(it);
    return f;
  }
  // Keeps the first failure, which the session reports.
  void fail(const Error& err) {
    std::lock_guard lock(mu_);
    if (err_.ok()) err_ = err;
  }
  Error err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, SpooledFile> files_;
  Error err_;
};

}  // namespace

quorvalis::Result<Result> Poll(const Context& ctx, const std::vector<std::string>& our_addresses,
                               const std::string& system_name, const config::BinkpUplink& link,
                               const std::vector<config::BinkpUplink>& all_links,
                               const Stores& stores) {
  if (our_addresses.empty()) return Errorf("tosser: no FTN addresses configured for this system");
  if (auto own = mail::ParseAddress(our_addresses.front()); !own) {
    return Errorf("tosser: this system's FTN address %q: %w", our_addresses.front(), own.error());
  }
  auto link_address = mail::ParseAddress(link.address);
  if (!link_address) {
    return Errorf("tosser: uplink address %q: %w", link.address, link_address.error());
  }
  const auto& candidates = link.aka_addresses.empty() ? our_addresses : link.aka_addresses;
  mail::Address ours = forwarding::ourAddressForUplink(candidates, *link_address);
  // A point that posts as nobody known fails before anything moves.
  std::optional<pointPoster> poster =
      TRY(newPointPoster(all_links, &stores.users, our_addresses, link, system_name));
  const pointPoster* point_poster = poster ? &*poster : nullptr;
  // The robot acts only for the link this session reached.
  areafix::RobotConfig robot =
      RobotConfigFor(stores, our_addresses, system_name, all_links, link.host);

  SendingClaim sending(link_address->String());
  outboundBundle bundle;
  if (sending.held()) {
    bundle = TRY(buildOutboundBundle(ours, *link_address, system_name, link, all_links,
                                     stores.netmail, stores.messages, stores.file_subscriptions,
                                     stores.files, stores.echo_subscriptions, point_poster));
    logRefused(stores, link, bundle);
  }
  std::vector<std::string> passwords = forwarding::acceptedPacketPasswords(link, all_links);
  std::unique_ptr<tic::ticSession> tic;
  if (stores.files) {
    tic = std::make_unique<tic::ticSession>(TicStores(stores),
                                            forwarding::acceptedTICPasswords(link, all_links),
                                            link.address, link.host);
  }

  Result result;
  receivedQueue received;
  binkp::Config cfg;
  cfg.FilesInFlight = kFilesInFlight;
  cfg.OurAddresses = candidates;
  cfg.Password = link.password;
  cfg.NoCRAM = link.no_cram;
  cfg.SysName = system_name;
  cfg.Sysop = stores.sysop;
  cfg.Location = stores.location;
  cfg.OutboundFiles = bundle.outFiles;
  cfg.ReceiveFile = [&](const binkp::InboundFile& f, mail::ByteReader& in) -> Error {
    auto kept = SpoolInbound(f, in, stores, link.address, link.host);
    if (!kept) {
      received.fail(kept.error());
      return kept.error();
    }
    received.put(f.Seq, std::move(*kept));
    return {};
  };
  cfg.FileReceived = [&](const binkp::InboundFile& f) -> Error {
    auto next = received.take(f.Seq);
    if (!next) return {};
    Error err = TossSpooled(*next, passwords, stores, result, tic.get(), &robot, point_poster);
    if (err.failed()) received.fail(err);
    return err;
  };

  // No overall deadline: a large file takes what it takes, a stalled
  // session ends when it stops moving data.
  applyLimits(cfg, stores.limits);
  auto transcript = beginTranscript(stores.transcripts, "outbound", link.address, link.host);
  cfg.Recorder = transcript.get();
  binkp::Result session;
  Error err = binkp::Dial(ctx, link.host, cfg, &session);
  finishTranscript(transcript.get(), err);
  if (tic) tic->Finish(result);
  // What the peer confirmed is gone from its side of the line even when the
  // session failed afterwards: sending it again would deliver it twice.
  Error marked =
      bundle.markSent(result, session.FilesSent, *link_address, stores.netmail, stores.messages);
  if (err.failed()) return Errorf("tosser: polling %s: %w", link.host, err);
  TRY(marked);

  result.RemoteAddresses = session.RemoteAddresses;
  if (Error receive_err = received.err(); receive_err.failed()) return receive_err;
  return result;
}

quorvalis::Result<Result> Answer(const Context& ctx, binkp::Stream& conn,
                                 std::string_view peer_host,
                                 const std::vector<std::string>& our_addresses,
                                 const std::string& system_name,
                                 const std::vector<config::BinkpUplink>& all_links,
                                 const Stores& stores) {
  auto transcript = beginTranscript(stores.transcripts, "inbound", "", peer_host);

  // Nothing is known of the caller until it presents its addresses.
  std::optional<config::BinkpUplink> matched;
  std::optional<mail::Address> link_address;
  std::optional<outboundBundle> bundle;
  Error bundle_err;
  std::vector<std::string> passwords;
  Result result;
  receivedQueue received;
  std::optional<SendingClaim> sending;
  std::unique_ptr<tic::ticSession> tic;  // made once the caller is matched
  // The robot acts only for the link that authenticated (set once matched).
  areafix::RobotConfig robot = RobotConfigFor(stores, our_addresses, system_name, all_links, "");
  // Made once the caller is matched, before any file arrives: received files
  // are handled on several threads at once, which only read it.
  std::optional<quorvalis::Result<std::optional<pointPoster>>> poster;
  auto pointPosterFor = [&]() -> quorvalis::Result<const pointPoster*> {
    if (!poster) return Errorf("tosser: no link matched");
    if (!*poster) return poster->error();
    return (*poster)->has_value() ? &***poster : nullptr;
  };

  binkp::Config cfg;
  cfg.FilesInFlight = kFilesInFlight;
  cfg.OurAddresses = our_addresses;
  cfg.SysName = system_name;
  cfg.Sysop = stores.sysop;
  cfg.Location = stores.location;
  cfg.Recorder = transcript.get();
  applyLimits(cfg, stores.limits);
  cfg.PasswordForAddresses =
      [&](const std::vector<std::string>& presented) -> std::pair<std::string, bool> {
    matched = forwarding::matchUplink(presented, all_links);
    if (!matched) return {"", false};
    // Before any file arrives: the handlers of received files only read these.
    passwords = forwarding::acceptedPacketPasswords(*matched, all_links);
    if (stores.files) {
      tic = std::make_unique<tic::ticSession>(TicStores(stores),
                                              forwarding::acceptedTICPasswords(*matched, all_links),
                                              matched->address, matched->host);
    }
    poster = newPointPoster(all_links, &stores.users, our_addresses, *matched, system_name);
    robot.SessionHost = matched->host;
    return {matched->password, true};
  };
  cfg.OutboundFilesForAddresses =
      [&](const std::vector<std::string>&) -> std::vector<binkp::OutboundFile> {
    if (!matched) return {};
    auto parsed = mail::ParseAddress(matched->address);
    if (!parsed) {
      bundle_err =
          Errorf("tosser: matched uplink address %q: %w", matched->address, parsed.error());
      return {};
    }
    link_address = *parsed;
    sending.emplace(parsed->String());
    if (!sending->held()) return {};  // another session is sending this link's mail
    const auto& candidates =
        matched->aka_addresses.empty() ? our_addresses : matched->aka_addresses;
    mail::Address ours = forwarding::ourAddressForUplink(candidates, *parsed);
    auto point_poster = pointPosterFor();
    if (!point_poster) {
      bundle_err = point_poster.error();
      return {};
    }
    auto b = buildOutboundBundle(ours, *parsed, system_name, *matched, all_links, stores.netmail,
                                 stores.messages, stores.file_subscriptions, stores.files,
                                 stores.echo_subscriptions, *point_poster);
    if (!b) {
      bundle_err = b.error();
      return {};
    }
    bundle = std::move(*b);
    logRefused(stores, *matched, *bundle);
    return bundle->outFiles;
  };
  cfg.ReceiveFile = [&](const binkp::InboundFile& f, mail::ByteReader& in) -> Error {
    if (!matched) {
      // A caller we do not know gets nothing stored and nothing archived.
      char buf[64 * 1024];
      for (;;) {
        auto n = in.Read(buf);
        if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
      }
    }
    if (auto point_poster = pointPosterFor(); !point_poster) {
      received.fail(point_poster.error());
      char buf[64 * 1024];
      for (;;) {
        auto n = in.Read(buf);
        if (!n) break;
      }
      return point_poster.error();
    }
    auto kept = SpoolInbound(f, in, stores, matched->address, matched->host);
    if (!kept) {
      received.fail(kept.error());
      return kept.error();
    }
    received.put(f.Seq, std::move(*kept));
    return {};
  };
  cfg.FileReceived = [&](const binkp::InboundFile& f) -> Error {
    auto next = received.take(f.Seq);
    if (!next) return {};
    auto point_poster = pointPosterFor();
    if (!point_poster) return point_poster.error();
    Error err = TossSpooled(*next, passwords, stores, result, tic.get(), &robot, *point_poster);
    if (err.failed()) received.fail(err);
    return err;
  };

  binkp::Result session;
  Error err = binkp::Answer(ctx, conn, cfg, &session);
  if (transcript && matched) transcript->SetPeerAddress(matched->address);
  finishTranscript(transcript.get(), err);
  if (tic) tic->Finish(result);
  // Confirmed files count as delivered whatever happened after (see Poll).
  Error marked;
  if (bundle && link_address) {
    marked =
        bundle->markSent(result, session.FilesSent, *link_address, stores.netmail, stores.messages);
  }
  if (err.failed()) return Errorf("tosser: answering inbound session: %w", err);
  if (bundle_err.failed()) return bundle_err;
  TRY(marked);

  result.RemoteAddresses = session.RemoteAddresses;
  if (Error receive_err = received.err(); receive_err.failed()) return receive_err;
  return result;
}

}  // namespace quorvalis::tosser
