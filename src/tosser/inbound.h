// Tossing what a link sends: packets, ZIP bundles of packets, TIC files with
// their payloads (handed to tic::ticSession), and anything else listed as
// skipped. Every received file is first kept whole on disk (in the inbound
// archive, synced before the peer is told it arrived, or in a scratch
// directory) and tossed from there, never held whole in memory.
//
// Thread-safety: a session's received files are spooled on several threads
// at once and tossed one at a time; the stores guard the database, and
// several sessions may toss at the same time (a packet's hash, stored in the
// same transaction as its messages, keeps a packet from being stored twice).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/zip/zip.h"
#include "mail/io.h"
#include "tosser/link_context.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

struct pointPoster;

bool isPacketFile(std::string_view name);
bool isPacketBundleFile(std::string_view name);
// A packet inside a bundle is inflated to disk, never into memory, and none
// may inflate beyond kMaxBundledPacket, nor all of one bundle's beyond
// kMaxBundleUnpacked (real ones are far smaller): a small hostile ZIP
// cannot claim more disk or time than that.
inline constexpr std::uint64_t kMaxBundledPacket = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxBundleUnpacked = std::uint64_t{1} << 30;
struct BundleLimits {
  std::uint64_t packet = kMaxBundledPacket;
  std::uint64_t total = kMaxBundleUnpacked;
};
// One entry of a bundle: its name and place in the ZIP.
struct BundledPacket {
  std::string name;
  size_t index = 0;
};
// A received bundle on disk, opened for tossing one packet at a time.
class PacketBundle {
 public:
  // Fails (and the bundle is skipped) when the file is not a ZIP, or its
  // file entries do not all inflate cleanly within the limits.
  static quorvalis::Result<PacketBundle> Open(std::string_view name, const std::string& path,
                                              BundleLimits limits = {});
  // Every entry that is not a directory, in directory order; entry names are
  // not examined.
  const std::vector<BundledPacket>& packets() const { return packets_; }
  // Inflates one packet into the file at path (created or truncated).
  Error Extract(const BundledPacket& p, const std::string& path);

 private:
  PacketBundle(std::string name, zip::Reader z, BundleLimits limits)
      : name_(std::move(name)), zip_(std::move(z)), limits_(limits) {}
  std::string name_;
  zip::Reader zip_;
  BundleLimits limits_;
  std::vector<BundledPacket> packets_;
};

std::pair<std::string, bool> echoAreaTag(std::string_view body);
std::string stripLeadingKludges(std::string_view body);
std::string echoMsgID(std::string_view body);

struct TossCounts {
  int netmail = 0;
  int echomail = 0;
  bool storeFailed = false;  // the database, not the packet, was at fault
  // Echomail whose kludge block was over the caps, one line each for the log.
  std::vector<std::string> kludgesCut;
};
// Tosses one packet; the counts include what was stored before a failure.
// The packet is read twice (for its hash, then its messages). sender: the
// net/node of the link it came from, added to the SEEN-BY of the echomail
// stored so that it is never sent back there (empty: none).
Error tossInbound(mail::ReadSeeker& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  TossCounts& counts, const areafix::RobotConfig* robot = nullptr,
                  const pointPoster* poster = nullptr, const std::string& sender = "");

// A received file held for tossing: its durable copy in the inbound archive
// (listed as unfinished until tossed) or, without an archive, a copy in a
// scratch directory. Never its bytes in memory.
struct SpooledFile {
  binkp::InboundFile file;
  std::unique_ptr<archive::Capture> capture;
  std::shared_ptr<ScratchDir> scratch;
};
// Takes the whole file and, with an archive, keeps it safe on disk.
quorvalis::Result<SpooledFile> SpoolInbound(const binkp::InboundFile& file, mail::ByteReader& in,
                                            const Stores& stores, const std::string& link_address,
                                            const std::string& link_host);
// Tosses a kept file and records its archive outcome; a file that is neither
// packet nor bundle goes to the TIC session when there is one.
// Uses cx's stores, accepted passwords, robot, poster and TIC session.
Error TossSpooled(SpooledFile& spooled, const LinkContext& cx, Result& result);

// Receives and tosses in one go.
// Receives and tosses in one go; archived under cx.link's address and host.
Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in,
                        const LinkContext& cx, Result& result);

// The stores a TIC session of these stores works with.
tic::Stores TicStores(const Stores& stores);
// The robot's configuration for a session with the link at session_host
// (empty: the robot acts for nobody).
areafix::RobotConfig RobotConfigFor(const Stores& stores,
                                    const std::vector<std::string>& our_addresses,
                                    const std::string& system_name,
                                    const std::vector<config::BinkpUplink>& links,
                                    const std::string& session_host);

}  // namespace quorvalis::tosser
