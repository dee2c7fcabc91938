// LinkExchange: our side of one BinkP session with one link. It is the
// session's binkp::Peer and owns what the session needs here: the matched
// link, the claim to send that link's mail and the outbound bundle, the
// point poster, the TIC session, the robot's settings, and the received
// files between being kept safe (before their M_GOT) and tossed (after it).
// Poll names the link before dialling (ForLink); Answer learns it from the
// caller's addresses (PasswordFor). Finish turns the session's end into the
// tosser's Result.
//
// Thread-safety: ForLink, SessionConfig, PasswordFor, OutboundFilesFor and
// Finish run on the session's own thread; ReceiveFile on up to
// kFilesInFlight handler threads at once, FileReceived on the session's
// confirming thread (see binkp::Peer). The link, its passwords, the point
// poster and the robot's settings are set before any file arrives and only
// read after; the TIC session and the result are the confirming thread's
// until the session ends; the received queue and the first failure are
// guarded by mu_.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "areafix/robot.h"
#include "base/mutex.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "config/config.h"
#include "mail/mail.h"
#include "tic/tic_session.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"
#include "tosser/points.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

// Received files kept safe at once: overlapping their disk syncs is what
// lets many small files arrive quickly.
inline constexpr int kFilesInFlight = 16;

class LinkExchange final : public binkp::Peer {
 public:
  LinkExchange(const std::vector<std::string>& our_addresses, const std::string& system_name,
               const std::vector<config::BinkpUplink>& all_links, const Stores& stores);
  ~LinkExchange() override;
  LinkExchange(const LinkExchange&) = delete;
  LinkExchange& operator=(const LinkExchange&) = delete;

  // Polling: the link to call. Fails on unusable addresses, or a point that
  // posts as nobody known, before anything moves; packs what waits for it.
  Error ForLink(const config::BinkpUplink& link);
  // The session's settings: polling, as the link's entry says; answering,
  // with the caller's password looked up by its addresses.
  binkp::Config SessionConfig(binkp::SessionRecorder* recorder) const;
  // The link this session is with, once known.
  const std::optional<config::BinkpUplink>& link() const { return link_; }
  // After the session: marks sent what the peer confirmed (even when the
  // session failed later), then returns the session's error (already
  // wrapped by the caller), a failure to pack or mark, or one of a received
  // file; else the result.
  quorvalis::Result<Result> Finish(const Error& session_err, const binkp::SessionSummary& summary);

  // binkp::Peer
  std::optional<std::string> PasswordFor(const std::vector<std::string>& addresses) override;
  std::optional<std::vector<binkp::OutboundFile>> OutboundFilesFor(
      const std::vector<std::string>& addresses) override;
  Error ReceiveFile(const binkp::InboundFile& file, mail::ByteReader& data) override;
  Error FileReceived(const binkp::InboundFile& file) override;

 private:
  // The link is known: what received files are checked and tossed with.
  void Matched(const config::BinkpUplink& link);
  // Packs what waits for the link, unless another session is sending it.
  Error PackBundle(const mail::Address& link_address);
  void NoteFailure(const Error& err) EXCLUDES(mu_);
  // What packing and tossing for the matched link work with; ours and the
  // link's address are set only once packing knows them.
  LinkContext Context() const;

  const std::vector<std::string>& our_addresses_;
  const std::string& system_name_;
  const std::vector<config::BinkpUplink>& all_links_;
  const Stores& stores_;
  areafix::RobotConfig robot_;  // acts only for the link this session reached

  bool polling_ = false;
  std::optional<config::BinkpUplink> link_;
  std::optional<mail::Address> link_address_;
  std::vector<std::string> passwords_;  // accepted in received packets
  std::optional<pointPoster> poster_;
  Error poster_err_;  // answering: the link names a user who does not exist
  std::unique_ptr<tic::ticSession> tic_;
  std::optional<SendingLinks::Claim> sending_;
  std::optional<outboundBundle> bundle_;
  Error bundle_err_;
  Result result_;

  Mutex mu_;
  std::map<std::uint64_t, SpooledFile> received_ GUARDED_BY(mu_);  // kept, by number in the session
  Error receive_err_ GUARDED_BY(mu_);  // the first failure with a received file
};

}  // namespace quorvalis::tosser
