// Pieces of the tosser that its tests and benchmark reach directly.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "kit/zip/zip.h"
#include "mail/io.h"
#include "tic/tic.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

struct RobotConfig;
struct pointPoster;

// --- Our side and the caller's side of a session ---
mail::Address ourAddressForUplink(const std::vector<std::string>& candidates,
                                  const mail::Address& link_address);
std::optional<config::BinkpUplink> matchUplink(const std::vector<std::string>& peer_addresses,
                                               const std::vector<config::BinkpUplink>& links);
// The link's own password of one kind, then those of the entries sharing its
// host (one system under several addresses), without empties or repeats.
std::vector<std::string> acceptedLinkPasswords(const config::BinkpUplink& link,
                                               const std::vector<config::BinkpUplink>& links,
                                               std::string config::BinkpUplink::*field);
std::vector<std::string> acceptedPacketPasswords(const config::BinkpUplink& link,
                                                 const std::vector<config::BinkpUplink>& links);
bool isPoint(const config::BinkpUplink& link);

// --- Outbound ---
bool uplinkOwnsZone(const config::BinkpUplink& link, int zone);
std::optional<config::BinkpUplink> uplinkForDestination(
    const std::vector<config::BinkpUplink>& links, std::string_view destination);
std::vector<netmail::Message> routeOutbound(const std::vector<netmail::Message>& pending,
                                            const std::vector<config::BinkpUplink>& all_links,
                                            const config::BinkpUplink& link);
std::string appendTearline(std::string_view body, std::string_view system_name,
                           std::string_view origin_address);
std::string msgIDOriginNetNode(std::string_view msgid);

quorvalis::Result<std::string> buildPacket(const mail::Address& ours, const mail::Address& link,
                                           const std::string& packet_password,
                                           const std::string& system_name,
                                           const std::vector<netmail::Message>& netmail,
                                           const std::vector<message::PendingEcho>& local_echo,
                                           const std::vector<message::PendingEcho>& forwarded,
                                           std::vector<std::string>& refused);

// How far one area was read for a node link: every message up to examinedTo
// is in the bundle or was not for the link.
struct echoForwardMark {
  std::int64_t areaID = 0;
  std::int64_t examinedTo = 0;
};

struct outboundBundle {
  std::vector<binkp::OutboundFile> outFiles;
  std::string packetName;
  std::vector<netmail::Message> routed;
  std::vector<message::PendingEcho> routedEcho;
  std::vector<message::PendingEcho> forwardedEcho;
  std::vector<PendingFileForward> forwardedFiles;
  file::Store* files = nullptr;  // where forwardedFiles are marked
  std::vector<echoForwardMark> forwardMarks;
  bool point = false;
  std::string pointHost;
  std::vector<netmail::Message> netmailCopies;
  // Messages left out of the packet because a field holds a NUL byte, one
  // line each for the log; they are marked sent with the packet.
  std::vector<std::string> refused;

  // Records as sent what the peer acknowledged by name.
  Error markSent(Result& result, const std::vector<std::string>& acknowledged,
                 const mail::Address& link_address, netmail::Store& netmail,
                 message::Store& messages) const;

 private:
  Error markPacketSent(Result& result, const mail::Address& link_address, netmail::Store& netmail,
                       message::Store& messages) const;
  // Files whose TIC and payload the peer both acknowledged get the link's
  // net/node in seen_by.
  Error markForwardedFiles(Result& result, const std::vector<std::string>& acknowledged,
                           const mail::Address& link_address) const;
};

// With the file stores, forwarded files follow the packet (as TIC + file).
quorvalis::Result<outboundBundle> buildOutboundBundle(
    const mail::Address& ours, const mail::Address& link_address, const std::string& system_name,
    const config::BinkpUplink& link, const std::vector<config::BinkpUplink>& all_links,
    netmail::Store& netmail, message::Store& messages,
    areafix::FileStore* file_subscriptions = nullptr, file::Store* files = nullptr,
    areafix::EchoStore* echo_subscriptions = nullptr, const pointPoster* poster = nullptr);

// --- Inbound ---
bool isPacketFile(std::string_view name);
bool isPacketBundleFile(std::string_view name);
// A packet inside a bundle is inflated to disk, never into memory, and none
// may inflate beyond kMaxBundledPacket, nor all of one bundle's beyond
// kMaxBundleUnpacked (real ones are far smaller): a small hostile ZIP
// cannot claim more disk or time than that.
inline constexpr std::uint64_t kMaxBundledPacket = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxBundleUnpacked = std::uint64_t{1} << 30;
struct bundleLimits {
  std::uint64_t packet = kMaxBundledPacket;
  std::uint64_t total = kMaxBundleUnpacked;
};
// One entry of a bundle: its name and place in the ZIP.
struct bundledPacket {
  std::string name;
  size_t index = 0;
};
// A received bundle on disk, opened for tossing one packet at a time.
class packetBundle {
 public:
  // Fails (and the bundle is skipped) when the file is not a ZIP, or its
  // file entries do not all inflate cleanly within the limits.
  static quorvalis::Result<packetBundle> Open(std::string_view name, const std::string& path,
                                              bundleLimits limits = {});
  // Every entry that is not a directory, in directory order; entry names are
  // not examined.
  const std::vector<bundledPacket>& packets() const { return packets_; }
  // Inflates one packet into the file at path (created or truncated).
  Error Extract(const bundledPacket& p, const std::string& path);

 private:
  packetBundle(std::string name, zip::Reader z, bundleLimits limits)
      : name_(std::move(name)), zip_(std::move(z)), limits_(limits) {}
  std::string name_;
  zip::Reader zip_;
  bundleLimits limits_;
  std::vector<bundledPacket> packets_;
};

std::pair<std::string, bool> echoAreaTag(std::string_view body);
std::string stripLeadingKludges(std::string_view body);
std::string echoMsgID(std::string_view body);

struct tossCounts {
  int netmail = 0;
  int echomail = 0;
  bool storeFailed = false;  // the database, not the packet, was at fault
};
// Tosses one packet; the counts include what was stored before a failure.
// The packet is read twice (for its hash, then its messages).
Error tossInbound(mail::ReadSeeker& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  tossCounts& counts, const RobotConfig* robot = nullptr,
                  const pointPoster* poster = nullptr);

// A received file held for tossing: its durable copy in the inbound archive
// (listed as unfinished until tossed) or, without an archive, a copy in a
// scratch directory. Never its bytes in memory.
struct spooledFile {
  binkp::InboundFile file;
  std::unique_ptr<archive::Capture> capture;
  std::shared_ptr<ScratchDir> scratch;
};
// Takes the whole file and, with an archive, keeps it safe on disk.
quorvalis::Result<spooledFile> spoolInbound(const binkp::InboundFile& file, mail::ByteReader& in,
                                            const Stores& stores, const std::string& link_address,
                                            const std::string& link_host);
class ticSession;
// Tosses a kept file and records its archive outcome; a file that is neither
// packet nor bundle goes to the TIC session when there is one.
Error tossSpooled(spooledFile& spooled, const std::vector<std::string>& accepted_passwords,
                  const Stores& stores, Result& result, ticSession* tic = nullptr,
                  const RobotConfig* robot = nullptr, const pointPoster* poster = nullptr);

// Receives and tosses in one go.
Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in,
                        const std::vector<std::string>& accepted_passwords, const Stores& stores,
                        Result& result, const std::string& link_address,
                        const std::string& link_host, ticSession* tic = nullptr,
                        const RobotConfig* robot = nullptr, const pointPoster* poster = nullptr);

// --- File echoes ---
std::vector<std::string> acceptedTICPasswords(const config::BinkpUplink& link,
                                              const std::vector<config::BinkpUplink>& links);
// The text of FILE_ID.DIZ or DESC.SDI inside a ZIP file; empty when there is
// none (or the file is no ZIP).
std::string descriptionFromZipDIZ(const std::string& path);

// One session's pairing of received TIC files with their payloads, in either
// order. A file waiting for its partner stays on disk (its inbound archive
// copy, listed as unfinished until paired, or a scratch copy), never in
// memory. Used by one session's thread only.
class ticSession {
 public:
  // link_address is the sender's: a file it sent is never forwarded back.
  // Without accepted passwords every TIC is refused (and that logged once).
  ticSession(const Stores& stores, std::vector<std::string> accepted_passwords,
             std::string link_address, std::string link_host);
  ticSession(const ticSession&) = delete;
  ticSession& operator=(const ticSession&) = delete;
  ~ticSession();

  // Takes a received file that is neither packet nor bundle, with its copy.
  Error receive(spooledFile& spooled, Result& result);
  // Lists what never found its partner as skipped (and records it so in the
  // archive); call once the session has ended.
  void finish(Result& result);

 private:
  // A received file waiting in the session: where its bytes are and how
  // its archive entry is finished.
  struct held {
    std::string name;                     // as received
    std::string path;                     // its bytes
    archive::Spooled spool;               // ID 0: not archived
    std::shared_ptr<ScratchDir> scratch;  // without an archive
    bool settled = false;
  };
  struct pendingTIC {
    tic::File descriptor;
    held file;
  };
  void settle(held& h, std::string_view outcome, std::string_view detail);
  Error toss(held& payload, held& descriptor, const tic::File& t, Result& result);

  const Stores& stores_;
  std::vector<std::string> accepted_passwords_;
  std::string link_address_;
  std::string link_host_;
  std::map<std::string, pendingTIC> pending_tics_;  // by upper-cased payload name
  std::map<std::string, held> pending_files_;       // by upper-cased name
  bool refused_without_password_ = false;           // logged once a session
};

// Size and CRC-32 of a stored file, from one streaming pass over it.
// Size and CRC-32 of a file on disk, read a piece at a time: what a TIC
// names, for files we forward and files we receive.
struct FileMeasure {
  std::int64_t size = 0;
  std::uint32_t crc = 0;
};
quorvalis::Result<FileMeasure> MeasureFile(const std::string& path);

// Appends each forwarded file's TIC and the file (streamed from disk).
Error addForwardedFiles(outboundBundle& b, const mail::Address& ours,
                        const config::BinkpUplink& link);

// --- Robot and points ---

// What the Areafix/Filefix robot and the point steps work with in a session.
struct RobotConfig {
  std::vector<std::string> OurAddresses;
  std::string BBSName;
  std::vector<config::BinkpUplink> Uplinks;
  const Stores* stores = nullptr;
  // The host of the link whose session brought the requests: the robot acts
  // only for link entries of that host, whatever address a request names.
  // Empty: for nobody.
  std::string SessionHost;
};

// Robot: true when the netmail was a request to the robot (answered or
// refused, never stored).
quorvalis::Result<bool> handleAreafixRequest(const mail::Message& msg, const RobotConfig* robot,
                                             message::Store& messages, netmail::Store& netmail);
struct AreaChange {
  std::string Tag;
  bool Subscribe = false;
};
struct areafixCommands {
  bool listRequested = false;
  std::vector<AreaChange> changes;
};
areafixCommands parseAreafixCommands(std::string_view body);
enum class changeOutcome { applied, noSuchArea, notPermitted };
enum class robotKind { areafix, filefix };
quorvalis::Result<changeOutcome> applyAreaChange(const AreaChange& change, const std::string& host,
                                                 robotKind kind, const RobotConfig& robot,
                                                 message::Store& messages);
quorvalis::Result<std::vector<std::string>> areaCatalog(const std::string& host, robotKind kind,
                                                        const RobotConfig& robot,
                                                        message::Store& messages);
const config::BinkpUplink* uplinkForAddress(const mail::Address& address,
                                            const std::vector<config::BinkpUplink>& links);

// Points: a link entry that is one of our addresses plus a point number,
// posting as a local user.
std::vector<config::BinkpUplink> pointEntries(const std::vector<config::BinkpUplink>& links,
                                              const std::string& host);
// The point entry whose address is exactly `address` (point numbers only).
const config::BinkpUplink* pointForAddress(const std::vector<config::BinkpUplink>& links,
                                           std::string_view address);

struct pointPoster {
  user::User user;
  std::string host;
  std::string address;     // the session's point entry: where refusals are reported
  std::string systemName;  // signs those reports
  std::vector<config::BinkpUplink> entries;
  std::vector<std::string> ourAddresses;
  std::vector<config::BinkpUplink> siblings;

  struct tossed {
    bool handled = false;
    bool created = false;
  };
  // Echomail from the point, stored as the user's post when the user may
  // post there as on the board; otherwise dropped, and the point told why by
  // netmail (handled, not created).
  quorvalis::Result<tossed> tossEcho(const std::string& tag, const mail::Message& msg,
                                     message::Store& messages, netmail::Store& netmail) const;
  // Netmail from the point, stored as the user's netmail; false when it is
  // for nobody known here (then stored as ordinary netmail).
  quorvalis::Result<bool> tossNetmail(const mail::Message& msg, netmail::Store& netmail,
                                      user::Store& users) const;
  // Copies of the user's netmail for this point link.
  quorvalis::Result<std::vector<netmail::Message>> pointNetmailCopies(
      netmail::Store& netmail, const config::BinkpUplink& link,
      TimePoint now = std::chrono::system_clock::now()) const;
};
// None when the link is not a point or names nobody to post as; a name
// without an account is an error.
quorvalis::Result<std::optional<pointPoster>> newPointPoster(
    const std::vector<config::BinkpUplink>& links, user::Store* users,
    const std::vector<std::string>& our_addresses, const config::BinkpUplink& link,
    const std::string& system_name = "");

inline constexpr std::chrono::hours kPointLookBack{14 * 24};
quorvalis::Result<std::vector<message::PendingEcho>> pointEchoForward(
    message::Store& messages, const std::vector<areafix::Subscription>& subscribed,
    const std::string& host);
std::string readerText(std::string_view body);
std::string withoutAddressingKludges(std::string_view body);

// Forwarding to node links: the selection and how far each area was read.
struct echoForwardSelection {
  std::vector<message::PendingEcho> messages;
  std::vector<echoForwardMark> marks;
};
quorvalis::Result<echoForwardSelection> selectEchoForward(message::Store& messages,
                                                          areafix::EchoStore& subscriptions,
                                                          const config::BinkpUplink& link);
// Records how far a node link's areas were read once the peer took them.
Error recordForwardMarks(message::Store& messages, const std::string& host,
                         const std::string& net_node, const std::vector<echoForwardMark>& marks);
// True when a SEEN-BY line of the body names net_node.
bool seenByHas(std::string_view body, std::string_view net_node);

}  // namespace quorvalis::tosser
