// LinkContext: what packing a link's mail and tossing what it sends work
// with, in one value instead of a long list of parameters: the stores, the
// link and the network around it, our address towards it, and the parts of
// the session that only some links have (the robot, a point's poster, the
// TIC session). LinkExchange owns the state behind one per session and
// hands it to buildOutboundBundle, TossSpooled and handleInboundFile; tests
// and tools fill one directly.
//
// Thread-safety: a plain value of references; it is as safe as what it
// refers to. The TIC session it names belongs to the thread that tosses.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "mail/mail.h"

namespace quorvalis::areafix {
struct RobotConfig;
}
namespace quorvalis::tic {
class ticSession;
}

namespace quorvalis::tosser {

struct Stores;
struct pointPoster;

inline const std::vector<config::BinkpUplink> kNoOtherLinks;

struct LinkContext {
  const Stores& stores;
  const config::BinkpUplink& link;
  // Every configured link: netmail routing and the network's uplinks.
  const std::vector<config::BinkpUplink>& all_links = kNoOtherLinks;
  // Packing: our address towards the link, the link's own, and our name
  // for tear and origin lines.
  mail::Address ours{};
  mail::Address link_address{};
  std::string system_name{};
  // Tossing: the packet passwords accepted from the link.
  std::vector<std::string> accepted_passwords{};
  // Present only where the session has them.
  const areafix::RobotConfig* robot = nullptr;
  const pointPoster* poster = nullptr;
  tic::ticSession* tic = nullptr;
};

}  // namespace quorvalis::tosser
