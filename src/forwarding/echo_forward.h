// Echomail forwarded to the links that subscribed to its areas: which stored
// messages a node link or a point lacks, and how far each area was read for
// a node link (echo_forward_marks), so that a session reads only the
// messages after that mark instead of the whole message base.
//
// Thread-safety: stateless; each call uses the stores it is given, which
// guard the database themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "areafix/areafix.h"
#include "base/result.h"
#include "config/config.h"
#include "message/message.h"

namespace quorvalis::forwarding {

// A point is given echomail posted from this long before its subscription
// (or grant) onward, and netmail copies of this age.
inline constexpr std::chrono::hours kPointLookBack{14 * 24};

// How far one area was read for a node link: every message up to examinedTo
// is in the bundle or was not for the link.
struct EchoForwardMark {
  std::int64_t areaID = 0;
  std::int64_t examinedTo = 0;
};

// Forwarding to node links: the selection and how far each area was read.
struct EchoForwardSelection {
  std::vector<message::PendingEcho> messages;
  std::vector<EchoForwardMark> marks;
  // The messages in `messages` (or already in it) that the link asked for
  // again (%RESCAN): their rescans are done once the link took the packet.
  std::vector<std::int64_t> rescanned;
};
quorvalis::Result<EchoForwardSelection> SelectEchoForward(message::Store& messages,
                                                          areafix::EchoStore& subscriptions,
                                                          const config::BinkpUplink& link);
// Records how far a node link's areas were read once the peer took them.
Error RecordForwardMarks(message::Store& messages, const std::string& host,
                         const std::string& net_node, const std::vector<EchoForwardMark>& marks);

// Echomail of the link's subscriptions that it does not have yet.
quorvalis::Result<std::vector<message::PendingEcho>> RoutedOutboundEchoForward(
    message::Store& messages, areafix::EchoStore& subscriptions, const config::BinkpUplink& link);

// A point's echomail: by its delivery records, within kPointLookBack.
quorvalis::Result<std::vector<message::PendingEcho>> pointEchoForward(
    message::Store& messages, const std::vector<areafix::Subscription>& subscribed,
    const std::string& host);

// The node links connected to an echo: the uplinks of its network (links
// that are not downlinks) and the downlinks subscribed to its tag. Points
// are left out (SEEN-BY never lists them). Without subscriptions, the
// uplinks only.
quorvalis::Result<std::vector<config::BinkpUplink>> LinksConnectedToEcho(
    areafix::EchoStore* subscriptions, const std::vector<config::BinkpUplink>& all_links,
    const std::string& tag, const std::string& network);

// True when a SEEN-BY line of the body names net_node ("5020/3"), read in
// 2-D form.
bool SeenByHas(std::string_view body, std::string_view net_node);
// The net/node of the address a MSGID begins with; empty when it has none.
std::string msgIDOriginNetNode(std::string_view msgid);

}  // namespace quorvalis::forwarding
