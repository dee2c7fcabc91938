// Echomail forwarded to the links that subscribed to its areas.
//
// SEEN-BY lines in the stored bodies stay the record of what a node link
// has. So that a session does not read the whole message base to find the
// few messages a link lacks, echo_forward_marks keeps, per link and area,
// the highest message id up to which every message was either given to the
// link (and acknowledged) or was never for it. Message ids only grow, and a
// message that was not for a link (its SEEN-BY or MSGID names the link) can
// never become so, so only the messages after the mark are read.
//
// Points are found by their delivery records within a 14-day window
// instead; that window bounds what is read for them.
#include "forwarding/echo_forward.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"
#include "mail/seen_by.h"

namespace quorvalis::forwarding {

namespace {

// A first subscription reads its area from the start: at most this many
// messages go into one bundle, the rest into the following sessions.
constexpr size_t kMaxForwardPerBundle = 5000;

// Calls keep for every message of the query until it returns false.
Error ForEachEcho(message::Store& messages, std::string_view index, std::string_view rest,
                  const std::vector<message::Arg>& args,
                  const std::function<bool(message::PendingEcho&&)>& keep) {
  return messages.ForEachMessage(index, rest, args, [&](message::Message&& m) {
    message::PendingEcho e;
    static_cast<message::Message&>(e) = std::move(m);
    return keep(std::move(e));
  });
}

bool OlderFirst(const message::PendingEcho& a, const message::PendingEcho& b) {
  if (a.PostedAt != b.PostedAt) return a.PostedAt < b.PostedAt;
  return a.ID < b.ID;
}

quorvalis::Result<std::map<std::int64_t, std::int64_t>> loadMarks(message::Store& messages,
                                                                  const std::string& host,
                                                                  const std::string& net_node) {
  std::map<std::int64_t, std::int64_t> marks;
  Error err = messages.database().Query(
      "SELECT area_id, last_message_id FROM echo_forward_marks "
      "WHERE uplink_host = ? AND net_node = ?",
      [&](const db::Row& r) { marks[r.Int(0)] = r.Int(1); }, host, net_node);
  if (err.failed()) return Errorf("tosser: loading forward positions for %s: %w", host, err);
  return marks;
}

Error AdvanceMark(db::Database& db, const std::string& host, const std::string& net_node,
                  std::int64_t area_id, std::int64_t last_id) {
  auto n = db.Run(
      "INSERT INTO echo_forward_marks (uplink_host, net_node, area_id, last_message_id) "
      "VALUES (?, ?, ?, ?) ON CONFLICT (uplink_host, net_node, area_id) "
      "DO UPDATE SET last_message_id = max(last_message_id, excluded.last_message_id)",
      host, net_node, area_id, last_id);
  if (!n) return Errorf("tosser: recording forward position for %s: %w", host, n.error());
  return {};
}

// An uplink is connected to every echo of its network: those areas are
// read for it as if subscribed. One it was not connected to before starts
// at the area's newest message, so that joining a hub does not send the
// whole history up.
Error AddNetworkAreas(message::Store& messages, const config::BinkpUplink& link,
                      const std::string& net_node, std::vector<areafix::Subscription>& subs,
                      std::map<std::int64_t, std::int64_t>& marks) {
  if (link.network.empty()) return {};
  auto areas = messages.AllAreas();
  if (!areas) return Errorf("tosser: loading areas for %s: %w", link.host, areas.error());
  std::set<std::string> subscribed;
  for (const auto& s : subs) subscribed.insert(ToUpper(s.AreaTag));
  for (const auto& a : *areas) {
    if (!EqualFold(a.Network, link.network) || subscribed.count(ToUpper(a.Tag))) continue;
    if (!marks.count(a.ID)) {
      std::int64_t newest = 0;
      Error err = messages.database().QueryRow(
          "SELECT COALESCE(MAX(id), 0) FROM messages WHERE area_id = ?",
          [&](const db::Row& r) { newest = r.Int(0); }, a.ID);
      if (err.failed()) return Errorf("tosser: loading area %q: %w", a.Tag, err);
      TRY(AdvanceMark(messages.database(), link.host, net_node, a.ID, newest));
      marks[a.ID] = newest;
    }
    areafix::Subscription s;
    s.AreaTag = a.Tag;
    subs.push_back(std::move(s));
  }
  return {};
}

// Messages the link asked for again (%RESCAN), in the room the bundle has
// left: sent whatever their SEEN-BY or MSGID say (the link asked for them;
// its dupe check drops what it has), and written with SEEN-BY and PATH as
// any forwarded message. Only for areas the link has now; a rescan of an
// area it has left since is dropped.
Error AddRescans(message::Store& messages, areafix::EchoStore& subscriptions,
                 const std::string& host, const std::vector<areafix::Subscription>& subs,
                 EchoForwardSelection& out) {
  std::set<std::string> linked;
  for (const auto& s : subs) linked.insert(ToUpper(s.AreaTag));
  for (const auto& tag : TRY(subscriptions.RescanTags(host))) {
    if (!linked.count(tag)) TRY(subscriptions.DropRescans(host, tag));
  }
  if (out.messages.size() >= kMaxForwardPerBundle) return {};
  auto rows = TRY(subscriptions.Rescans(host, kMaxForwardPerBundle - out.messages.size()));
  if (rows.empty()) return {};
  std::map<std::int64_t, std::string> tags;
  for (auto& r : rows) tags[r.MessageID] = std::move(r.AreaTag);
  std::set<std::int64_t> selected;
  for (const auto& e : out.messages) selected.insert(e.ID);
  // Only what goes in this bundle counts as rescanned: a row the robot
  // queued in between (another session of the link) waits for the next one.
  Error err =
      ForEachEcho(messages, "",
                  "WHERE m.id IN (SELECT message_id FROM echo_rescans WHERE uplink_host = ? "
                  "ORDER BY message_id LIMIT ?) ORDER BY m.id",
                  {host, static_cast<std::int64_t>(rows.size())}, [&](message::PendingEcho&& e) {
                    auto tag = tags.find(e.ID);
                    if (tag == tags.end()) return true;
                    out.rescanned.push_back(e.ID);
                    if (selected.count(e.ID)) return true;
                    e.AreaTag = tag->second;
                    out.messages.push_back(std::move(e));
                    return true;
                  });
  if (err.failed()) return Errorf("tosser: loading rescanned messages for %s: %w", host, err);
  return {};
}

}  // namespace

bool SeenByHas(std::string_view body, std::string_view net_node) {
  size_t start = 0;
  while (start < body.size()) {
    size_t eol = body.find('\n', start);
    std::string_view line =
        body.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    start = eol == std::string_view::npos ? body.size() : eol + 1;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    line.remove_prefix(b);
    if (line.size() < 8 || !EqualFold(line.substr(0, 8), "SEEN-BY:")) continue;
    std::vector<mail::NetNode> nodes;
    mail::ParseNetNodes(line.substr(8), nodes, mail::kMaxControlEntries);
    for (const auto& n : nodes) {
      if (n.String() == net_node) return true;
    }
  }
  return false;
}

quorvalis::Result<std::vector<config::BinkpUplink>> LinksConnectedToEcho(
    areafix::EchoStore* subscriptions, const std::vector<config::BinkpUplink>& all_links,
    const std::string& tag, const std::string& network) {
  std::vector<config::BinkpUplink> out;
  for (const auto& link : all_links) {
    if (isPoint(link)) continue;
    if (!link.downlink) {
      if (!network.empty() && EqualFold(link.network, network)) out.push_back(link);
      continue;
    }
    if (subscriptions == nullptr) continue;
    auto subs = subscriptions->ListForUplink(link.host, areafix::kInbound);
    if (!subs) {
      return Errorf("tosser: loading inbound subscriptions for %s: %w", link.host, subs.error());
    }
    for (const auto& s : *subs) {
      if (EqualFold(s.AreaTag, tag)) {
        out.push_back(link);
        break;
      }
    }
  }
  return out;
}

quorvalis::Result<std::vector<message::PendingEcho>> pointEchoForward(
    message::Store& messages, const std::vector<areafix::Subscription>& subscribed,
    const std::string& host) {
  std::vector<message::PendingEcho> out;
  std::set<std::string> seen_tags;
  for (const auto& sub : subscribed) {
    if (!seen_tags.insert(ToUpper(sub.AreaTag)).second) continue;
    auto area = messages.AreaByTag(sub.AreaTag);
    if (!area) {
      if (Is(area.error(), message::ErrAreaNotFound)) continue;
      return Errorf("tosser: resolving subscribed area %q: %w", sub.AreaTag, area.error());
    }
    Error err =
        ForEachEcho(messages, "",
                    "WHERE m.area_id = ? AND m.posted_at >= ? AND NOT EXISTS (SELECT 1 FROM "
                    "echo_point_deliveries d WHERE d.message_id = m.id AND d.uplink_host = ?) "
                    "ORDER BY m.posted_at, m.id",
                    {area->ID, FormatTimestamp(sub.RequestedAt - kPointLookBack), host},
                    [&](message::PendingEcho&& e) {
                      e.AreaTag = sub.AreaTag;
                      out.push_back(std::move(e));
                      return true;
                    });
    if (err.failed()) return Errorf("tosser: loading messages for area %q: %w", sub.AreaTag, err);
  }
  return out;
}

quorvalis::Result<EchoForwardSelection> SelectEchoForward(message::Store& messages,
                                                          areafix::EchoStore& subscriptions,
                                                          const config::BinkpUplink& link) {
  auto address = mail::ParseAddress(link.address);
  if (!address) return Errorf("tosser: downlink address %q: %w", link.address, address.error());
  auto subs = ForwardedSubscriptions(subscriptions, link.host);
  if (!subs) {
    return Errorf("tosser: loading inbound subscriptions for %s: %w", link.host, subs.error());
  }
  auto paused = subscriptions.IsPaused(link.host);
  if (!paused) {
    return Errorf("tosser: loading inbound subscriptions for %s: %w", link.host, paused.error());
  }
  EchoForwardSelection out;
  if (isPoint(link)) {
    // A paused point gets nothing, the areas its user is granted included.
    if (!TrimSpace(link.post_as).empty() && !*paused) {
      auto grants = subscriptions.Grants(link.host);
      if (!grants)
        return Errorf("tosser: loading area grants for %s: %w", link.host, grants.error());
      subs->insert(subs->end(), grants->begin(), grants->end());
    }
    out.messages = TRY(pointEchoForward(messages, *subs, link.host));
    if (!*paused) TRY(AddRescans(messages, subscriptions, link.host, *subs, out));
    return out;
  }

  const std::string net_node = address->NetNode();
  auto marks = TRY(loadMarks(messages, link.host, net_node));
  // What the link has by subscription: an uplink's network areas, added
  // next, are not its to rescan.
  const std::vector<areafix::Subscription> linked = *subs;
  if (!link.downlink) TRY(AddNetworkAreas(messages, link, net_node, *subs, marks));
  std::set<std::int64_t> areas_done;
  for (const auto& sub : *subs) {
    if (out.messages.size() >= kMaxForwardPerBundle) break;
    auto area = messages.AreaByTag(sub.AreaTag);
    if (!area) {
      if (Is(area.error(), message::ErrAreaNotFound)) continue;
      return Errorf("tosser: resolving subscribed area %q: %w", sub.AreaTag, area.error());
    }
    if (!areas_done.insert(area->ID).second) continue;
    const std::int64_t mark = marks.count(area->ID) ? marks[area->ID] : 0;
    std::int64_t examined_to = mark;
    std::int64_t first_selected = 0;
    std::vector<message::PendingEcho> selected;
    Error err = ForEachEcho(messages, "INDEXED BY idx_messages_area_id",
                            "WHERE m.area_id = ? AND m.id > ? ORDER BY m.id", {area->ID, mark},
                            [&](message::PendingEcho&& e) {
                              examined_to = e.ID;
                              // Uplinks get local posts as such; only downlinks take them from
                              // here.
                              bool for_link = !(e.FromUserID && !link.downlink) &&
                                              !SeenByHas(e.Body, net_node) &&
                                              msgIDOriginNetNode(e.MsgID) != net_node;
                              if (for_link) {
                                if (first_selected == 0) first_selected = e.ID;
                                e.AreaTag = sub.AreaTag;
                                selected.push_back(std::move(e));
                              }
                              return out.messages.size() + selected.size() < kMaxForwardPerBundle;
                            });
    if (err.failed()) return Errorf("tosser: loading messages for area %q: %w", sub.AreaTag, err);
    // What was not for the link never will be: skip it from now on, whatever
    // becomes of this session.
    std::int64_t settled = first_selected == 0 ? examined_to : first_selected - 1;
    if (settled > mark)
      TRY(AdvanceMark(messages.database(), link.host, net_node, area->ID, settled));
    if (selected.empty()) continue;
    std::sort(selected.begin(), selected.end(), OlderFirst);
    out.marks.push_back({area->ID, examined_to});
    for (auto& e : selected) out.messages.push_back(std::move(e));
  }
  if (!*paused) TRY(AddRescans(messages, subscriptions, link.host, linked, out));
  return out;
}

std::string msgIDOriginNetNode(std::string_view msgid) {
  auto space = msgid.find(' ');
  if (space == std::string_view::npos) return "";
  auto a = mail::ParseAddress(msgid.substr(0, space));
  if (!a) return "";
  return Sprintf("%d/%d", a->Net, a->Node);
}

Error RecordForwardMarks(message::Store& messages, const std::string& host,
                         const std::string& net_node, const std::vector<EchoForwardMark>& marks) {
  for (const auto& m : marks) {
    TRY(AdvanceMark(messages.database(), host, net_node, m.areaID, m.examinedTo));
  }
  return {};
}

quorvalis::Result<std::vector<message::PendingEcho>> RoutedOutboundEchoForward(
    message::Store& messages, areafix::EchoStore& subscriptions, const config::BinkpUplink& link) {
  auto selection = TRY(SelectEchoForward(messages, subscriptions, link));
  return std::move(selection.messages);
}

}  // namespace quorvalis::forwarding
