// File echoes forwarded: which stored files a downlink subscribed to (through
// Filefix) and has not had yet. Packing them into a session and marking them
// sent is the tosser's outbound bundle.
//
// Thread-safety: stateless; the stores guard the database themselves.
#pragma once

#include <string>
#include <vector>

#include "areafix/areafix.h"
#include "base/result.h"
#include "config/config.h"
#include "file/file.h"

namespace quorvalis::forwarding {

// A stored file due to a downlink, with the area tag its subscription names.
struct PendingFileForward {
  file::File File;
  std::string AreaTag;
};
// Every file of the link's inbound file-echo subscriptions whose seen_by
// lacks the link's net/node, oldest first per area. Points get none: their
// net/node is their boss node's, which cannot tell one point from another.
quorvalis::Result<std::vector<PendingFileForward>> RoutedOutboundFileForward(
    file::Store& files, areafix::FileStore& subscriptions, const config::BinkpUplink& link);

}  // namespace quorvalis::forwarding
