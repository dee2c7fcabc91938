/*
 * Carries one link's mail through a session, whether we call the link or it calls us. When we
 * call, ForLink fixes the link and packs its mail, and SessionConfig then offers the bundle. When
 * we are called, SessionConfig comes first, PasswordFor picks the link from the caller's addresses
 * and OutboundFilesFor packs. Either way ReceiveFile keeps each incoming file, FileReceived tosses
 * it, and Finish marks what the peer acknowledged and hands over the result. Failures along the
 * way are held in members so that Finish can report them.
 */
#include "tosser/link_exchange.h"

#include <utility>

#include "base/format.h"
#include "forwarding/links.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {

namespace {

// Messages the packet left out are named in the log, so the sysop can see
// what a link did not get.
void LogRefused(const Stores& stores, const config::BinkpUplink& link, const outboundBundle& b) {
  if (stores.log == nullptr) return;
  for (const auto* lines : {&b.refused, &b.capped}) {
    for (const auto& line : *lines) {
      // The finished text goes in as an argument to "%s", so a percent sign in a message field is
      // not read as a format directive.
      stores.log->Warn("%s", SafeForLog(Sprintf("packing mail for %s (%s): %s", link.address,
                                                link.host, line)));
    }
  }
}

SendingLinks& SendingLinksFor(const Stores& stores) {
  if (stores.sending_links != nullptr) return *stores.sending_links;
  // One set for the whole process: sessions whose stores name no set still exclude each other.
  static SendingLinks fallback;
  return fallback;
}

// Reads a file to its end and drops it: what was sent is not kept.
Error drain(mail::ByteReader& in) {
  char buf[64 * 1024];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
  }
}

}  // namespace

SendingLinks::Claim::Claim(SendingLinks& links, std::string link)
    : links_(links), link_(std::move(link)) {
  MutexLock lock(links_.mu_);
  // Never waits: if the link is already in the set, insert reports false and this claim is simply
  // not held.
  held_ = links_.links_.insert(link_).second;
}

SendingLinks::Claim::~Claim() {
  // Only the claim that inserted the link may remove it; otherwise a losing session would free the
  // link while the winner is still sending.
  if (!held_) return;
  MutexLock lock(links_.mu_);
  links_.links_.erase(link_);
}

LinkExchange::LinkExchange(const std::vector<std::string>& our_addresses,
                           const std::string& system_name,
                           const std::vector<config::BinkpUplink>& all_links, const Stores& stores)
    : our_addresses_(our_addresses),
      system_name_(system_name),
      all_links_(all_links),
      stores_(stores),
      robot_(RobotConfigFor(stores, our_addresses, system_name, all_links, "")) {}

LinkExchange::~LinkExchange() = default;

Error LinkExchange::ForLink(const config::BinkpUplink& link) {
  polling_ = true;
  if (our_addresses_.empty()) return Errorf("tosser: no FTN addresses configured for this system");
  if (auto own = mail::ParseAddress(our_addresses_.front()); !own) {
    return Errorf("tosser: this system's FTN address %q: %w", our_addresses_.front(), own.error());
  }
  auto link_address = mail::ParseAddress(link.address);
  if (!link_address) {
    return Errorf("tosser: uplink address %q: %w", link.address, link_address.error());
  }
  // A point that posts as nobody known fails before anything moves.
  poster_ = TRY(newPointPoster(all_links_, &stores_.users, our_addresses_, link, system_name_));
  // Must come before PackBundle, which reads link_ and the passwords and TIC session set here.
  Matched(link);
  return PackBundle(*link_address);
}

void LinkExchange::Matched(const config::BinkpUplink& link) {
  link_ = link;
  passwords_ = forwarding::acceptedPacketPasswords(link, all_links_);
  if (stores_.files) {
    tic_ = std::make_unique<tic::ticSession>(TicStores(stores_),
                                             forwarding::acceptedTICPasswords(link, all_links_),
                                             link.address, link.host, link.network);
  }
  // Empty until now, so the robot acts for nobody before a link is known.
  robot_.SessionHost = link.host;
}

Error LinkExchange::PackBundle(const mail::Address& link_address) {
  link_address_ = link_address;
  // The claim lives in a member, so it outlasts packing and still holds when Finish marks the mail
  // sent. Released sooner, a second session could pack the same messages again.
  sending_.emplace(SendingLinksFor(stores_), link_address.String());
  // bundle_ stays empty and this is no error: the session sends nothing but can still receive.
  if (!sending_->held()) return {};  // another session is sending this link's mail
  if (poster_err_.failed()) return poster_err_;
  // Addresses set on the link replace the system's own list; they are not added to it.
  const auto& candidates = link_->aka_addresses.empty() ? our_addresses_ : link_->aka_addresses;
  mail::Address ours = forwarding::ourAddressForUplink(candidates, link_address);
  LinkContext cx = Context();
  cx.ours = ours;
  bundle_ = TRY(buildOutboundBundle(cx));
  LogRefused(stores_, *link_, *bundle_);
  return {};
}

binkp::Config LinkExchange::SessionConfig(binkp::SessionRecorder* recorder) const {
  binkp::Config cfg;
  cfg.FilesInFlight = kFilesInFlight;
  cfg.SysName = system_name_;
  cfg.Sysop = stores_.sysop;
  cfg.Location = stores_.location;
  cfg.Recorder = recorder;
  // No overall deadline: a large file takes what it takes, a stalled
  // session ends when it stops moving data.
  cfg.HandshakeTimeout = stores_.limits.handshake;
  cfg.IdleTimeout = stores_.limits.idle;
  cfg.TimerClock = stores_.limits.clock;
  if (polling_ && link_) {
    cfg.OurAddresses = link_->aka_addresses.empty() ? our_addresses_ : link_->aka_addresses;
    cfg.Password = link_->password;
    cfg.NoCRAM = link_->no_cram;
    // Copies the file list, so ForLink has to run before this.
    if (bundle_) cfg.OutboundFiles = bundle_->outFiles;
  } else {
    // Nothing is known of a caller until it presents its addresses.
    cfg.OurAddresses = our_addresses_;
    cfg.PasswordsByAddress = true;
  }
  return cfg;
}

std::optional<std::string> LinkExchange::PasswordFor(const std::vector<std::string>& addresses) {
  auto matched = forwarding::matchUplink(addresses, all_links_);
  // link_ stays unset, which makes OutboundFilesFor offer nothing and ReceiveFile discard what
  // arrives.
  if (!matched) return std::nullopt;
  // Before any file arrives: the handlers of received files only read these.
  Matched(*matched);
  auto poster = newPointPoster(all_links_, &stores_.users, our_addresses_, *matched, system_name_);
  if (poster) {
    poster_ = std::move(*poster);
  } else {
    // Kept rather than returned, since the caller only gets a password; PackBundle and ReceiveFile
    // check it later.
    poster_err_ = poster.error();
  }
  return matched->password;
}

std::optional<std::vector<binkp::OutboundFile>> LinkExchange::OutboundFilesFor(
    const std::vector<std::string>&) {
  // The addresses are ignored because PasswordFor already chose the link. Every failure yields an
  // empty list, with its cause in bundle_err_ for Finish.
  std::vector<binkp::OutboundFile> none;
  if (!link_) return none;
  auto parsed = mail::ParseAddress(link_->address);
  if (!parsed) {
    bundle_err_ = Errorf("tosser: matched uplink address %q: %w", link_->address, parsed.error());
    return none;
  }
  if (Error err = PackBundle(*parsed); err.failed()) {
    bundle_err_ = err;
    return none;
  }
  if (!bundle_) return none;
  return bundle_->outFiles;
}

// Needs link_ to be set. The value refers to members of this object and must not outlive it; ours
// is left blank for PackBundle to fill.
LinkContext LinkExchange::Context() const {
  return LinkContext{
      .stores = stores_,
      .link = *link_,
      .all_links = all_links_,
      .link_address = link_address_.value_or(mail::Address{}),
      .system_name = system_name_,
      .accepted_passwords = passwords_,
      .robot = &robot_,
      .poster = poster_ ? &*poster_ : nullptr,
      .tic = tic_.get(),
  };
}

void LinkExchange::NoteFailure(const Error& err) {
  MutexLock lock(mu_);
  // The first failure wins: if files 2 and 5 both fail, Finish reports file 2's error.
  if (receive_err_.ok()) receive_err_ = err;
}

Error LinkExchange::ReceiveFile(const binkp::InboundFile& file, mail::ByteReader& data) {
  // A caller we do not know gets nothing stored and nothing archived.
  if (!link_) return drain(data);
  if (poster_err_.failed()) {
    NoteFailure(poster_err_);
    (void)drain(data);
    return poster_err_;
  }
  auto kept = SpoolInbound(file, data, stores_, link_->address, link_->host);
  if (!kept) {
    NoteFailure(kept.error());
    return kept.error();
  }
  // Locked only after spooling, so a slow transfer does not block FileReceived.
  MutexLock lock(mu_);
  received_.insert_or_assign(file.Seq, std::move(*kept));
  return {};
}

Error LinkExchange::FileReceived(const binkp::InboundFile& file) {
  std::optional<SpooledFile> next;
  {
    MutexLock lock(mu_);
    auto it = received_.find(file.Seq);
    // Nothing was kept under this number, as with a drained file, so there is nothing to toss.
    if (it == received_.end()) return {};
    // Taken out under the lock, tossed after it is released. result_ is written without mu_, so
    // tosses must not overlap.
    next = std::move(it->second);
    received_.erase(it);
  }
  if (poster_err_.failed()) return poster_err_;
  Error err = TossSpooled(*next, Context(), result_);
  if (err.failed()) NoteFailure(err);
  return err;
}

quorvalis::Result<Result> LinkExchange::Finish(const Error& session_err,
                                               const binkp::SessionSummary& summary) {
  if (tic_) tic_->Finish(result_);
  // What the peer confirmed is gone from its side of the line even when the
  // session failed afterwards: sending it again would deliver it twice.
  Error marked;
  if (bundle_ && link_address_) {
    marked = bundle_->markSent(result_, summary.FilesSent, *link_address_, stores_.netmail,
                               stores_.messages);
  }
  // Errors rank session, packing, marking, receiving; only the first found is returned.
  if (session_err.failed()) return session_err;
  if (bundle_err_.failed()) return bundle_err_;
  TRY(marked);
  result_.RemoteAddresses = summary.RemoteAddresses;
  {
    MutexLock lock(mu_);
    if (receive_err_.failed()) return receive_err_;
  }
  // Moves the result out, so Finish is good for one call.
  return std::move(result_);
}

}  // namespace quorvalis::tosser
