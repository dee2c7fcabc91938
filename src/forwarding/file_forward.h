// File echoes forwarded: which stored files a downlink subscribed to (through
// Filefix) and has not had yet, and the TIC that goes with each. Packing them
// into a session and marking them sent is the tosser's outbound bundle.
//
// Thread-safety: stateless; the stores guard the database themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "areafix/areafix.h"
#include "base/result.h"
#include "config/config.h"
#include "file/file.h"
#include "mail/mail.h"

namespace quorvalis::forwarding {

// A stored file due to a downlink, with the area tag its subscription names
// and what its own TIC said of its way here (empty for a file hatched here).
struct PendingFileForward {
  file::File File;
  std::string AreaTag;
  std::string Origin;               // the system that hatched it; empty: we did
  std::vector<std::string> Path;    // Path values it came with
  std::vector<std::string> Seenby;  // Seenby values it came with, and the
                                    // links it is forwarded to (all_links)
};
// Every file of the link's inbound file-echo subscriptions whose seen_by
// lacks the link's net/node and whose TIC did not name the link in Seenby,
// oldest first per area. Points get none: their net/node is their boss
// node's, which cannot tell one point from another. Nothing while the link
// has paused Filefix. With all_links, Seenby also lists every configured
// link subscribed to the file's area.
quorvalis::Result<std::vector<PendingFileForward>> RoutedOutboundFileForward(
    file::Store& files, areafix::FileStore& subscriptions, const config::BinkpUplink& link,
    const std::vector<config::BinkpUplink>& all_links = {});

// The TIC sent with a forwarded file: From, To and Pw are ours and the link's,
// Origin stays the hatching system's, our Path line is added (stamped `now`)
// and Seenby lists us and the link besides those the file came with.
std::string EncodeForwardedTIC(const PendingFileForward& f, const mail::Address& ours,
                               const config::BinkpUplink& link, std::int64_t size,
                               std::uint32_t crc,
                               std::chrono::system_clock::time_point now =
                                   std::chrono::system_clock::now());

}  // namespace quorvalis::forwarding
