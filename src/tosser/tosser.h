// The tosser: turns BinkP sessions with configured links into mail exchange.
// Poll calls a link, Answer serves a link that called us; both pack what is
// waiting for the link into one packet, toss every packet or ZIP bundle that
// arrives, and mark sent only what the peer acknowledged by name.
// UplinkPollStore and IsDue keep the mailer's schedule across restarts.
//
// Both run one session through a LinkExchange (tosser/link_exchange.h).
//
// Thread-safety: Poll runs on the mailer's main loop while any number of
// Answer calls run on inbound workers; they share the database and the
// SendingLinks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "archive/archive.h"
#include "areafix/areafix.h"
#include "areafix/robot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "binkp/binkp.h"
#include "binkplog/binkplog.h"
#include "config/config.h"
#include "db/db.h"
#include "file/file.h"
#include "mail/mail.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "tic/tic_session.h"
#include "user/user.h"

namespace quorvalis::tosser {

using TimePoint = std::chrono::system_clock::time_point;

// The last call attempt per link host (binkp_uplink_polls).
class UplinkPollStore {
 public:
  explicit UplinkPollStore(db::Database& db) : db_(db) {}
  // The zero time when the host was never tried.
  quorvalis::Result<TimePoint> LastPolledAt(const std::string& host);
  // Stamps the attempt with the database's current time.
  Error RecordAttempt(const std::string& host);

 private:
  db::Database& db_;
};

// Whether a link last tried at `last_polled` should be polled at `now`.
bool IsDue(TimePoint last_polled, TimePoint now, std::chrono::seconds default_interval,
           const config::BinkpUplink& link);

// The outcome of one session. ReceivedFiles, ReplacedFiles and SkippedFiles
// come from tic::FileTally, which the TIC session adds to.
struct Result : tic::FileTally {
  int Sent = 0;
  int SentEcho = 0;
  int ForwardedEcho = 0;
  int Received = 0;
  int ReceivedEcho = 0;
  int ForwardedFiles = 0;
  std::vector<std::string> RemoteAddresses;
};

// Time limits of every BinkP session (zero: no limit): the handshake must be
// done within `handshake` of the start, and a session that moves no bytes
// for `idle` is ended; one that keeps moving data runs as long as it needs.
struct SessionLimits {
  std::chrono::seconds handshake{60};
  std::chrono::seconds idle{120};
  const Clock* clock = nullptr;  // none: the system clock
};

// The links whose mail a session is sending now: a poll and a call from the
// same link at the same moment must not both send the same unsent messages.
// The mailer holds one for all its sessions.
//
// Thread-safety: any number of sessions may claim at once.
class SendingLinks {
 public:
  // Held while it lives, unless another session held the link first.
  class Claim {
   public:
    Claim(SendingLinks& links, std::string link);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return held_; }

   private:
    SendingLinks& links_;
    std::string link_;
    bool held_ = false;
  };

 private:
  Mutex mu_;
  std::set<std::string> links_ GUARDED_BY(mu_);
};

// What a session works with besides the configuration; with our addresses,
// the system name and the links it is also what the Areafix/Filefix robot
// works with.
struct Stores {
  netmail::Store& netmail;
  message::Store& messages;
  user::Store& users;
  archive::Store* archive = nullptr;                 // none: received files are not archived
  areafix::EchoStore* echo_subscriptions = nullptr;  // none: no Areafix, no echomail forwarding
  // File echoes: Filefix subscriptions and the file base (both or none).
  areafix::FileStore* file_subscriptions = nullptr;
  file::Store* files = nullptr;
  binkplog::Store* transcripts = nullptr;  // none: no transcripts
  std::string sysop{};                     // for M_NUL ZYZ
  std::string location{};                  // for M_NUL LOC
  SessionLimits limits{};
  applog::Logger* log = nullptr;  // none: refusals are not logged
  // Counts the robot's password failures and replies per link; none: a
  // process-wide one with the default limits.
  areafix::RobotGuard* robot_guard = nullptr;
  // The links being sent to; none: one shared by every session of the
  // process that has none.
  SendingLinks* sending_links = nullptr;
  // Days a TIC or payload waits for its other half in later sessions.
  int tic_pairing_days = 7;
  // Most messages an Areafix %RESCAN sends again per area.
  int robot_rescan_max = 1000;
};

// Calls the link at its host. Fails before dialling on unusable addresses.
// A marking failure or a file that failed to toss after a clean session is
// returned as the error (what was stored and marked stays so).
quorvalis::Result<Result> Poll(const Context& ctx, const std::vector<std::string>& our_addresses,
                               const std::string& system_name, const config::BinkpUplink& link,
                               const std::vector<config::BinkpUplink>& all_links,
                               const Stores& stores);

// Serves a caller on an accepted connection; peer_host is its host:port.
quorvalis::Result<Result> Answer(const Context& ctx, binkp::Stream& conn,
                                 std::string_view peer_host,
                                 const std::vector<std::string>& our_addresses,
                                 const std::string& system_name,
                                 const std::vector<config::BinkpUplink>& all_links,
                                 const Stores& stores);

// A kept file whose tossing began this often without finishing (it failed
// on the database, or the process died during it) is moved aside at the
// next start instead of tried again.
inline constexpr std::int64_t kMaxTossAttempts = 3;

// The files that were received and confirmed but whose tossing a crash or a
// database failure interrupted, oldest first; copies cut short while
// arriving (never confirmed) are deleted. Run once at start-up, before any
// session can receive files.
quorvalis::Result<std::vector<archive::Spooled>> PendingInbound(const Stores& stores);

struct UnfinishedOptions {
  // Our addresses and the system name let the robot answer requests.
  std::vector<std::string> our_addresses;
  std::string system_name;
  // Where a file given up on is reported (none: not reported).
  applog::Logger* log = nullptr;
  // When it ends, the files not yet begun are left for the next start.
  const Context* ctx = nullptr;
};
// Tosses what PendingInbound listed (sessions may run meanwhile). Packets
// already stored are recognised and not stored again; a file begun
// kMaxTossAttempts times already is moved aside (archive::Store::MoveAside)
// with a warning instead.
quorvalis::Result<Result> TossUnfinished(const std::vector<archive::Spooled>& pending,
                                         const std::vector<config::BinkpUplink>& all_links,
                                         const Stores& stores, const UnfinishedOptions& options);
// Both at once, while no session runs.
quorvalis::Result<Result> TossUnfinished(const std::vector<config::BinkpUplink>& all_links,
                                         const Stores& stores,
                                         const std::vector<std::string>& our_addresses = {},
                                         const std::string& system_name = "");

// --- Routing: what is waiting for one link ---
quorvalis::Result<std::vector<netmail::Message>> RoutedOutbound(
    netmail::Store& netmail, const std::vector<config::BinkpUplink>& all_links,
    const config::BinkpUplink& link);
quorvalis::Result<std::vector<message::PendingEcho>> RoutedOutboundEcho(
    message::Store& messages, const config::BinkpUplink& link);

}  // namespace quorvalis::tosser
