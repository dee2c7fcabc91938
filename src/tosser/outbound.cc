#include "tosser/outbound.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/version.h"
#include "forwarding/links.h"
#include "mail/kludges.h"
#include "mail/seen_by.h"
#include "tic/tic_session.h"
#include "tosser/points.h"

namespace quorvalis::tosser {

namespace {

constexpr std::string_view kVersion = kMailerVersion;

mail::Address WithoutPoint(mail::Address a) {
  a.Point = 0;
  return a;
}

std::chrono::seconds LocalUTCOffset(TimePoint t) { return ToCivil(t, Zone::Local()).utc_offset; }

std::string TICName(std::int64_t file_id) { return Sprintf("%08x.tic", file_id); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A local post's text without the SEEN-BY lines forwarding recorded in it:
// they are our bookkeeping and must not end up above the tear line.
std::string LocalPostText(std::string_view body) {
  return message::StripSeenByAndPathForDisplay(body);
}

// The node links connected to each area of the bundle's echomail, by tag
// in upper case.
quorvalis::Result<std::map<std::string, std::vector<mail::Address>>> ConnectedLinks(
    const LinkContext& cx, const outboundBundle& b) {
  std::map<std::string, std::vector<mail::Address>> out;
  for (const auto* list : {&b.routedEcho, &b.forwardedEcho}) {
    for (const auto& e : *list) {
      std::string tag = ToUpper(e.AreaTag);
      if (out.count(tag)) continue;
      std::string network;
      auto area = cx.stores.messages.AreaByTag(e.AreaTag);
      if (area) {
        network = area->Network;
      } else if (!Is(area.error(), message::ErrAreaNotFound)) {
        return Errorf("tosser: resolving area %q: %w", e.AreaTag, area.error());
      }
      auto links = TRY(forwarding::LinksConnectedToEcho(cx.stores.echo_subscriptions, cx.all_links,
                                                        e.AreaTag, network));
      auto& addresses = out[tag];
      for (const auto& l : links) {
        if (auto a = mail::ParseAddress(l.address)) addresses.push_back(*a);
      }
    }
  }
  return out;
}

// Who a message goes to in this pass, for its SEEN-BY: the link packed
// for, and every other link connected to its echo that does not have it
// yet (by the SEEN-BY it holds).
std::vector<mail::Address> RecipientsOf(const message::PendingEcho& e,
                                        const std::vector<mail::Address>& connected,
                                        const mail::Address& link) {
  std::vector<mail::Address> out{link};
  if (connected.empty()) return out;
  std::set<mail::NetNode> seen = message::SeenBySystems(e.Body);
  for (const auto& a : connected) {
    if (a.Net == link.Net && a.Node == link.Node) continue;
    if (!seen.count(mail::NetNodeOf(a))) out.push_back(a);
  }
  return out;
}

// True when a kludge line (^A) of the text begins with name.
bool HasKludge(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while ((pos = text.find('\x01', pos)) != std::string_view::npos) {
    pos++;
    if (text.size() - pos >= name.size() && EqualFold(text.substr(pos, name.size()), name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string LocalMsgID(const mail::Address& origin, std::int64_t id) {
  return Sprintf("%s %08x", WithoutPoint(origin).String(), id);
}

std::string NetmailMsgID(const mail::Address& origin, std::int64_t id) {
  // Netmail rows are numbered apart from echomail: the top bit keeps the
  // two serial ranges of one address from meeting.
  return Sprintf("%s %08x", origin.String(), static_cast<std::uint32_t>(id) | 0x80000000u);
}

Error StoreLocalMsgIDs(message::Store& messages, const std::vector<std::string>& our_addresses,
                       const std::vector<config::BinkpUplink>& all_links) {
  std::set<std::string> done;
  for (const auto& link : all_links) {
    if (link.downlink || link.network.empty() || !done.insert(ToUpper(link.network)).second) {
      continue;
    }
    auto link_address = mail::ParseAddress(link.address);
    if (!link_address) continue;
    const auto& candidates = link.aka_addresses.empty() ? our_addresses : link.aka_addresses;
    mail::Address ours = WithoutPoint(forwarding::ourAddressForUplink(candidates, *link_address));
    if (ours.IsZero()) continue;
    auto n = messages.database().Run(
        "UPDATE OR IGNORE messages SET msgid = ? || ' ' || printf('%08x', id) "
        "WHERE from_user_id IS NOT NULL AND msgid = '' AND area_id IN "
        "(SELECT id FROM message_areas WHERE network = ? COLLATE NOCASE)",
        ours.String(), link.network);
    if (!n) {
      return Errorf("tosser: storing the MSGID of local posts in %s: %w", link.network, n.error());
    }
  }
  return {};
}

bool uplinkOwnsZone(const config::BinkpUplink& link, int zone) {
  if (link.aka_addresses.empty()) {
    auto a = mail::ParseAddress(link.address);
    return a && a->Zone == zone;
  }
  for (const auto& aka : link.aka_addresses) {
    auto a = mail::ParseAddress(aka);
    if (a && a->Zone == zone) return true;
  }
  return false;
}

std::optional<config::BinkpUplink> uplinkForDestination(
    const std::vector<config::BinkpUplink>& links, std::string_view destination) {
  auto dest = mail::ParseAddress(destination);
  if (!dest) return std::nullopt;
  for (const auto& l : links) {
    if (uplinkOwnsZone(l, dest->Zone)) return l;
  }
  return std::nullopt;
}

std::vector<netmail::Message> routeOutbound(const std::vector<netmail::Message>& pending,
                                            const std::vector<config::BinkpUplink>& all_links,
                                            const config::BinkpUplink& link) {
  std::vector<netmail::Message> out;
  bool link_is_point = forwarding::isPoint(link);
  for (const auto& m : pending) {
    if (const auto* point = pointForAddress(all_links, m.ToAddress)) {
      if (link_is_point && point->host == link.host) out.push_back(m);
      continue;
    }
    if (link_is_point) continue;
    auto zone_link = uplinkForDestination(all_links, m.ToAddress);
    bool is_zone_link = zone_link && zone_link->host == link.host;
    if (link.poll_disabled) {
      if (m.Crash && is_zone_link) out.push_back(m);
      continue;
    }
    if (!m.Crash || !zone_link || is_zone_link) out.push_back(m);
  }
  return out;
}

quorvalis::Result<std::vector<netmail::Message>> RoutedOutbound(
    netmail::Store& netmail, const std::vector<config::BinkpUplink>& all_links,
    const config::BinkpUplink& link) {
  auto pending = netmail.PendingOutbound();
  if (!pending) return Errorf("tosser: loading pending netmail: %w", pending.error());
  return routeOutbound(*pending, all_links, link);
}

quorvalis::Result<std::vector<message::PendingEcho>> RoutedOutboundEcho(
    message::Store& messages, const config::BinkpUplink& link) {
  // Local posts go up to the network's uplinks; downlinks take them through
  // their subscriptions like any other message of the area.
  if (forwarding::isPoint(link) || link.downlink || link.network.empty()) {
    return std::vector<message::PendingEcho>{};
  }
  auto pending = messages.PendingOutboundEcho(link.network);
  if (!pending) return Errorf("tosser: loading pending outbound echomail: %w", pending.error());
  // A post stays unsent until every link it is due to confirmed it; one
  // that this link confirmed already is not sent to it again.
  auto address = mail::ParseAddress(link.address);
  if (!address) return std::move(*pending);
  const std::string net_node = address->NetNode();
  std::vector<message::PendingEcho> out;
  for (auto& e : *pending) {
    if (!forwarding::SeenByHas(e.Body, net_node)) out.push_back(std::move(e));
  }
  return out;
}

std::string appendTearline(std::string_view body, std::string_view system_name,
                           std::string_view origin_address) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  return Sprintf("%s\r\r--- %s\r * Origin: %s (%s)\r", body, kVersion, system_name, origin_address);
}

quorvalis::Result<std::string> buildPacket(
    const mail::Address& ours, const mail::Address& link, const std::string& packet_password,
    const std::string& system_name, const std::vector<netmail::Message>& netmail,
    const std::vector<message::PendingEcho>& local_echo,
    const std::vector<message::PendingEcho>& forwarded, const EchoRecipients& sent_to,
    std::vector<std::string>& refused, std::vector<std::string>& capped) {
  mail::StringWriter out;
  mail::PacketHeader header;
  header.OrigAddr = ours;
  header.DestAddr = link;
  header.Created = std::chrono::system_clock::now();
  header.CreatedUTCOffset = LocalUTCOffset(header.Created);
  header.Password = packet_password;
  auto writer = mail::NewWriter(out, header);
  if (!writer) return Errorf("tosser: building outbound packet: %w", writer.error());
  // A message the writer refuses for a NUL byte (stored before texts were
  // cleaned on the way in) is left out, so it cannot stop the link's mail
  // for good; it is marked with the rest and named in the log.
  auto write = [&](const mail::Message& msg, std::string_view kind, std::int64_t id) -> Error {
    Error err = writer->WriteMessage(msg);
    if (err.failed() && Is(err, mail::ErrNULInField)) {
      refused.push_back(Sprintf("%s %d not sent: %v", kind, id, err));
      return {};
    }
    return err;
  };

  for (const auto& m : netmail) {
    auto dest = mail::ParseAddress(m.ToAddress);
    if (!dest) {
      return Errorf("tosser: message %d has an unparseable destination %q: %w", m.ID, m.ToAddress,
                    dest.error());
    }
    mail::Message msg;
    msg.DestAddr = *dest;
    msg.OrigAddr = ours;
    if (!m.FromAddress.empty()) {
      if (auto from = mail::ParseAddress(m.FromAddress)) msg.OrigAddr = *from;
    }
    msg.Body = m.FromUserID ? appendTearline(m.Body, system_name, msg.OrigAddr.String()) : m.Body;
    // Other systems take the reply address from the MSGID; one the text
    // carries already (mail passing through) stays the only one.
    // A reply names the MSGID it answers, so the other side can thread it.
    if (!m.ReplyTo.empty() && !HasKludge(msg.Body, "REPLY:")) {
      msg.Body = Sprintf("\001REPLY: %s\r%s", m.ReplyTo, msg.Body);
    }
    if (!HasKludge(msg.Body, "MSGID:")) {
      msg.Body = Sprintf("\001MSGID: %s\r%s", NetmailMsgID(msg.OrigAddr, m.ID), msg.Body);
    }
    msg.Attr = m.Crash ? (mail::AttrPrivate | mail::AttrCrash) : mail::AttrPrivate;
    msg.Written = m.PostedAt;
    msg.ToName = m.ToName;
    msg.FromName = m.FromName;
    msg.Subject = m.Subject;
    msg.SkipTZUTCKludge = !m.FromUserID.has_value();
    if (Error err = write(msg, "netmail message", m.ID); err.failed()) {
      return Errorf("tosser: writing message %d: %w", m.ID, err);
    }
  }

  const mail::Address echo_origin = WithoutPoint(ours);
  const std::string echo_origin_text = echo_origin.String();
  auto echoMessage = [&](const message::PendingEcho& e, std::string text) {
    mail::Message msg;
    msg.OrigAddr = echo_origin;
    msg.DestAddr = link;
    msg.Attr = 0;
    msg.ToName = "All";
    msg.FromName = e.FromName;
    msg.Subject = e.Subject;
    msg.Written = e.PostedAt;
    msg.Body = std::move(text);
    return msg;
  };
  // SEEN-BY and PATH go on everything we send, so the next system can
  // tell where a message has been and never sends it back.
  auto exported = [&](const message::PendingEcho& e, std::string_view body) {
    mail::ExportedText t = mail::ExportEchoText(body, echo_origin, sent_to(e));
    if (t.truncated) {
      capped.push_back(
          Sprintf("echo message %d: more than %d SEEN-BY or PATH entries, the rest "
                  "dropped",
                  e.ID, mail::kMaxControlEntries));
    }
    return std::move(t.body);
  };
  for (const auto& e : local_echo) {
    std::string msgid = e.MsgID.empty() ? LocalMsgID(echo_origin, e.ID) : e.MsgID;
    std::string text =
        Sprintf("AREA:%s\r\001MSGID: %s\r%s", e.AreaTag, msgid,
                exported(e, appendTearline(LocalPostText(e.Body), system_name, echo_origin_text)));
    if (Error err = write(echoMessage(e, std::move(text)), "echo message", e.ID); err.failed()) {
      return Errorf("tosser: writing echo message %d: %w", e.ID, err);
    }
  }
  for (const auto& e : forwarded) {
    std::string msgid = e.MsgID;
    std::string body = e.Body;
    if (e.FromUserID) {
      if (msgid.empty()) msgid = LocalMsgID(echo_origin, e.ID);
      body = appendTearline(LocalPostText(e.Body), system_name, echo_origin_text);
    }
    std::string text = Sprintf("AREA:%s\r", e.AreaTag);
    // Mail from elsewhere goes on with the kludges it came with, in their
    // order, its TZUTC and the date written in that zone among them; rows
    // stored before the block was kept carry their MSGID alone, as before.
    std::string kept = e.FromUserID ? "" : mail::ForwardedKludges(e.Kludges);
    if (!msgid.empty() && mail::KludgeValue(kept, "MSGID").empty()) {
      text += Sprintf("\001MSGID: %s\r", msgid);
    }
    text += kept;
    text += exported(e, body);
    mail::Message msg = echoMessage(e, std::move(text));
    if (!kept.empty()) {
      // The date as it came: the time read back through its own TZUTC.
      msg.SkipTZUTCKludge = true;
      msg.WrittenUTCOffset = mail::TZUTCOffsetOf(kept);
    }
    if (Error err = write(msg, "echo message", e.ID); err.failed()) {
      return Errorf("tosser: writing forwarded echo message %d: %w", e.ID, err);
    }
  }
  if (Error err = writer->Close(); err.failed()) {
    return Errorf("tosser: closing outbound packet: %w", err);
  }
  return out.str();
}

quorvalis::Result<outboundBundle> buildOutboundBundle(const LinkContext& cx) {
  const mail::Address& ours = cx.ours;
  const config::BinkpUplink& link = cx.link;
  netmail::Store& netmail = cx.stores.netmail;
  message::Store& messages = cx.stores.messages;
  areafix::EchoStore* echo_subscriptions = cx.stores.echo_subscriptions;
  areafix::FileStore* file_subscriptions = cx.stores.file_subscriptions;
  file::Store* files = cx.stores.files;
  const pointPoster* poster = cx.poster;
  outboundBundle b;
  b.routed = TRY(RoutedOutbound(netmail, cx.all_links, link));
  b.routedEcho = TRY(RoutedOutboundEcho(messages, link));
  if (echo_subscriptions) {
    auto forwarded = TRY(forwarding::SelectEchoForward(messages, *echo_subscriptions, link));
    b.forwardedEcho = std::move(forwarded.messages);
    b.forwardMarks = std::move(forwarded.marks);
    b.rescanned = std::move(forwarded.rescanned);
    b.echo_subscriptions = echo_subscriptions;
  }
  if (file_subscriptions && files) {
    b.forwardedFiles =
        TRY(forwarding::RoutedOutboundFileForward(*files, *file_subscriptions, link, cx.all_links));
    b.files = files;
  }
  b.point = forwarding::isPoint(link);
  b.pointHost = link.host;
  if (poster) b.netmailCopies = TRY(poster->pointNetmailCopies(netmail, link));
  if (b.routed.empty() && b.netmailCopies.empty() && b.routedEcho.empty() &&
      b.forwardedEcho.empty()) {
    TRY(AddForwardedFiles(b, ours, link));
    return b;
  }

  std::vector<netmail::Message> netmail_out = b.routed;
  netmail_out.insert(netmail_out.end(), b.netmailCopies.begin(), b.netmailCopies.end());
  // A local post keeps the MSGID it first goes out with (posts other
  // writers of the database insert have none yet), so every link gets the
  // same one and a copy that comes back is a dupe.
  for (auto* list : {&b.routedEcho, &b.forwardedEcho}) {
    for (auto& e : *list) {
      if (!e.FromUserID || !e.MsgID.empty()) continue;
      std::string msgid = LocalMsgID(ours, e.ID);
      auto n = cx.stores.messages.database().Run(
          "UPDATE OR IGNORE messages SET msgid = ? WHERE id = ? AND msgid = ''", msgid, e.ID);
      if (!n) return Errorf("tosser: storing the MSGID of message %d: %w", e.ID, n.error());
      e.MsgID = std::move(msgid);
    }
  }
  auto connected = TRY(ConnectedLinks(cx, b));
  for (const auto* list : {&b.routedEcho, &b.forwardedEcho}) {
    for (const auto& e : *list) {
      if (!e.FromUserID) continue;
      auto& due = b.dueLinks[e.ID];
      for (const auto& a : connected[ToUpper(e.AreaTag)]) due.push_back(a.NetNode());
    }
  }
  auto sent_to = [&](const message::PendingEcho& e) {
    return RecipientsOf(e, connected[ToUpper(e.AreaTag)], cx.link_address);
  };
  std::string data =
      TRY(buildPacket(ours, cx.link_address, link.packet_password, cx.system_name, netmail_out,
                      b.routedEcho, b.forwardedEcho, sent_to, b.refused, b.capped));
  auto now = std::chrono::system_clock::now();
  b.packetName = Sprintf(
      "%08x.pkt", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  binkp::OutboundFile f;
  f.Name = b.packetName;
  f.Size = static_cast<std::int64_t>(data.size());
  f.ModTime = now;
  f.Data = std::make_shared<mail::StringReader>(std::move(data));
  b.outFiles.push_back(std::move(f));
  TRY(AddForwardedFiles(b, ours, link));
  return b;
}

Error outboundBundle::markSent(Result& result, const std::vector<std::string>& acknowledged,
                               const mail::Address& link_address, netmail::Store& netmail,
                               message::Store& messages) const {
  if (!packetName.empty() && contains(acknowledged, packetName)) {
    TRY(MarkPacketSent(result, link_address, netmail, messages));
  }
  return MarkForwardedFiles(result, acknowledged, link_address);
}

Error outboundBundle::MarkPacketSent(Result& result, const mail::Address& link_address,
                                     netmail::Store& netmail, message::Store& messages) const {
  for (const auto& m : routed) {
    if (Error err = netmail.MarkSent(m.ID); err.failed()) {
      return Errorf("tosser: marking message %d sent: %w", m.ID, err);
    }
    result.Sent++;
  }
  std::string net_node = Sprintf("%d/%d", link_address.Net, link_address.Node);
  // The link is in every message's SEEN-BY (or a point's deliveries) in one
  // transaction for the whole bundle.
  std::vector<std::int64_t> seen_by, delivered;
  for (const auto& e : routedEcho) seen_by.push_back(e.ID);
  for (const auto& e : forwardedEcho) (point ? delivered : seen_by).push_back(e.ID);
  if (Error err = messages.MarkSeenBy(seen_by, net_node); err.failed()) {
    return Errorf("tosser: marking echo messages seen-by %s: %w", net_node, err);
  }
  if (Error err = messages.MarkDeliveredToPoint(delivered, pointHost); err.failed()) {
    return Errorf("tosser: marking echo messages delivered to %s: %w", pointHost, err);
  }
  for (const auto& e : routedEcho) {
    TRY(MarkSentOnceDelivered(e.ID, messages));
    result.SentEcho++;
  }
  for (const auto& m : netmailCopies) {
    if (Error err = netmail.MarkDeliveredToPoint(m.ID, pointHost); err.failed()) {
      return Errorf("tosser: marking message %d sent: %w", m.ID, err);
    }
    result.Sent++;
  }
  for (const auto& e : forwardedEcho) {
    if (e.FromUserID && !point) TRY(MarkSentOnceDelivered(e.ID, messages));
    result.ForwardedEcho++;
  }
  // pointHost is the link's host for node links too.
  if (!point) TRY(forwarding::RecordForwardMarks(messages, pointHost, net_node, forwardMarks));
  if (echo_subscriptions != nullptr) {
    if (Error err = echo_subscriptions->DropRescans(pointHost, rescanned); err.failed()) {
      return Errorf("tosser: settling rescans for %s: %w", pointHost, err);
    }
  }
  return {};
}

Error outboundBundle::MarkSentOnceDelivered(std::int64_t id, message::Store& messages) const {
  auto due = dueLinks.find(id);
  if (due == dueLinks.end()) return {};
  auto m = messages.MessageByID(id);
  if (!m) return Errorf("tosser: loading echo message %d: %w", id, m.error());
  std::set<std::string> seen = message::SeenByNetNodes(m->Body);
  for (const auto& nn : due->second) {
    if (!seen.count(nn)) return {};
  }
  if (Error err = messages.MarkSent(id); err.failed()) {
    return Errorf("tosser: marking echo message %d sent: %w", id, err);
  }
  return {};
}

Error AddForwardedFiles(outboundBundle& b, const mail::Address& ours,
                        const config::BinkpUplink& link) {
  // A session tells files apart by name: a second file of the same name (from
  // another area) waits for the next session instead of confusing this one.
  std::set<std::string> names;
  for (const auto& f : b.outFiles) names.insert(f.Name);
  std::vector<forwarding::PendingFileForward> offered;
  for (auto& f : b.forwardedFiles) {
    if (!names.insert(f.File.Filename).second || !names.insert(TICName(f.File.ID)).second) {
      continue;
    }
    auto check = tic::MeasureFile(f.File.StoragePath);
    if (!check) {
      return Errorf("tosser: reading %q for forwarding: %w", f.File.Filename, check.error());
    }
    std::string descriptor = forwarding::EncodeForwardedTIC(f, ours, link, check->size, check->crc);
    binkp::OutboundFile t;
    t.Name = TICName(f.File.ID);
    t.Size = static_cast<std::int64_t>(descriptor.size());
    t.ModTime = std::chrono::system_clock::now();
    t.Data = std::make_shared<mail::StringReader>(std::move(descriptor));
    b.outFiles.push_back(std::move(t));
    b.outFiles.push_back(
        binkp::FileFromDisk(f.File.Filename, f.File.StoragePath, check->size, f.File.UploadedAt));
    offered.push_back(std::move(f));
  }
  b.forwardedFiles = std::move(offered);
  return {};
}

Error outboundBundle::MarkForwardedFiles(Result& result,
                                         const std::vector<std::string>& acknowledged,
                                         const mail::Address& link_address) const {
  if (forwardedFiles.empty() || files == nullptr) return {};
  const std::string net_node = link_address.NetNode();
  auto confirmed = [&](const std::string& name) {
    return std::find(acknowledged.begin(), acknowledged.end(), name) != acknowledged.end();
  };
  for (const auto& f : forwardedFiles) {
    // A TIC without its file (a session cut mid-payload) is no delivery:
    // both go again next time, and the downlink pairs them then.
    if (!confirmed(TICName(f.File.ID)) || !confirmed(f.File.Filename)) continue;
    if (Error err = files->MarkSeenBy(f.File.ID, net_node); err.failed()) {
      return Errorf("tosser: marking file %d seen-by %s: %w", f.File.ID, net_node, err);
    }
    result.ForwardedFiles++;
  }
  return {};
}

}  // namespace quorvalis::tosser
