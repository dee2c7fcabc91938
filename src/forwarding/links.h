// Which configured link entry is which: the entry a peer's addresses name,
// our address toward a link, whether an entry is a point, and the passwords
// a link (one system under several entries sharing its host) may use, and
// which subscriptions forwarding serves. Plain functions over the
// configuration (and the subscription store), used by the tosser, the forwarding
// selection and the Areafix/Filefix robot.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "areafix/areafix.h"
#include "base/result.h"
#include "config/config.h"
#include "mail/mail.h"

namespace quorvalis::forwarding {

// The first candidate in the link's zone, else the first candidate that
// parses (the zero address when none does).
mail::Address ourAddressForUplink(const std::vector<std::string>& candidates,
                                  const mail::Address& link_address);
// The first link whose address equals a presented one (in presented order).
std::optional<config::BinkpUplink> matchUplink(const std::vector<std::string>& peer_addresses,
                                               const std::vector<config::BinkpUplink>& links);
// A downlink entry whose address has a point number.
bool isPoint(const config::BinkpUplink& link);

// The link's own password of one kind, then those of the entries sharing its
// host (one system under several addresses), without empties or repeats.
std::vector<std::string> AcceptedLinkPasswords(const config::BinkpUplink& link,
                                               const std::vector<config::BinkpUplink>& links,
                                               std::string config::BinkpUplink::*field);
std::vector<std::string> acceptedPacketPasswords(const config::BinkpUplink& link,
                                                 const std::vector<config::BinkpUplink>& links);
// The link's inbound subscriptions that forwarding serves: all of them, or
// none while the link has paused that robot's forwarding.
Result<std::vector<areafix::Subscription>> ForwardedSubscriptions(
    areafix::SubscriptionStore& subscriptions, const std::string& host);

std::vector<std::string> acceptedTICPasswords(const config::BinkpUplink& link,
                                              const std::vector<config::BinkpUplink>& links);

}  // namespace quorvalis::forwarding
