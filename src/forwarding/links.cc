/*
 * Answers questions about configured links by comparing parsed addresses and hosts. Several
 * entries may share a host and then count as one system: passwords are pooled across them and
 * subscriptions are looked up by host. Addresses that do not parse are passed over instead of
 * being reported as errors.
 */
#include "forwarding/links.h"

#include "base/strings.h"

namespace quorvalis::forwarding {

mail::Address ourAddressForUplink(const std::vector<std::string>& candidates,
                                  const mail::Address& link_address) {
  for (const auto& c : candidates) {
    auto a = mail::ParseAddress(c);
    if (a && a->Zone == link_address.Zone) return *a;
  }
  // The first candidate as given, or the zero address when it does not parse.
  if (!candidates.empty()) {
    auto a = mail::ParseAddress(candidates.front());
    if (a) return *a;
  }
  return mail::Address{};
}

std::optional<config::BinkpUplink> matchUplink(const std::vector<std::string>& peer_addresses,
                                               const std::vector<config::BinkpUplink>& links) {
  for (const auto& p : peer_addresses) {
    auto a = mail::ParseAddress(TrimSpace(p));
    if (!a) continue;
    for (const auto& l : links) {
      auto la = mail::ParseAddress(l.address);
      // The peer's order outranks the configuration's: if it presents A then B and the links list
      // B then A, the entry for A is returned.
      if (la && *la == *a) return l;
    }
  }
  return std::nullopt;
}

bool isPoint(const config::BinkpUplink& link) {
  if (!link.downlink) return false;
  auto a = mail::ParseAddress(link.address);
  // An address that does not parse gives false, so callers that need a valid one must check it
  // themselves.
  return a && a->Point > 0;
}

std::vector<std::string> AcceptedLinkPasswords(const config::BinkpUplink& link,
                                               const std::vector<config::BinkpUplink>& links,
                                               std::string config::BinkpUplink::*field) {
  std::vector<std::string> out;
  auto add = [&](const std::string& pw) {
    if (pw.empty()) return;
    for (const auto& have : out) {
      // The first spelling is kept: "Abc", "ABC" and "xyz" give "Abc" and "xyz".
      if (EqualFold(have, pw)) return;
    }
    out.push_back(pw);
  };
  // Added first so the link's own password leads the list. The loop usually meets the same entry
  // again, and the repeat is dropped.
  add(link.*field);
  for (const auto& l : links) {
    if (l.host == link.host) add(l.*field);
  }
  return out;
}

std::vector<std::string> acceptedPacketPasswords(const config::BinkpUplink& link,
                                                 const std::vector<config::BinkpUplink>& links) {
  return AcceptedLinkPasswords(link, links, &config::BinkpUplink::packet_password);
}

Result<std::vector<areafix::Subscription>> ForwardedSubscriptions(
    areafix::SubscriptionStore& subscriptions, const std::string& host) {
  // A paused host gets an empty list, not an error, so callers simply find nothing to forward.
  if (TRY(subscriptions.IsPaused(host))) return std::vector<areafix::Subscription>();
  return subscriptions.ListForUplink(host, areafix::kInbound);
}

std::vector<std::string> acceptedTICPasswords(const config::BinkpUplink& link,
                                              const std::vector<config::BinkpUplink>& links) {
  return AcceptedLinkPasswords(link, links, &config::BinkpUplink::tic_password);
}

}  // namespace quorvalis::forwarding
