// What one session offers a link: netmail routed to it, local echomail for
// its network, echomail and files forwarded to it (selected by forwarding/),
// and for a point copies of its user's netmail, packed into one packet with
// the forwarded files after it (each as its TIC followed by the file,
// streamed from disk). After the session only what the link acknowledged by
// name is marked sent; a forwarded file counts once both its TIC and the
// file itself were acknowledged.
//
// Thread-safety: a bundle belongs to one session; building and marking use
// the stores, which guard the database themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forwarding/echo_forward.h"
#include "forwarding/file_forward.h"
#include "tosser/link_context.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

struct pointPoster;

bool uplinkOwnsZone(const config::BinkpUplink& link, int zone);
std::optional<config::BinkpUplink> uplinkForDestination(
    const std::vector<config::BinkpUplink>& links, std::string_view destination);
std::vector<netmail::Message> routeOutbound(const std::vector<netmail::Message>& pending,
                                            const std::vector<config::BinkpUplink>& all_links,
                                            const config::BinkpUplink& link);
std::string appendTearline(std::string_view body, std::string_view system_name,
                           std::string_view origin_address);

// The links an echo message goes to in this pass, for its SEEN-BY.
using EchoRecipients = std::function<std::vector<mail::Address>(const message::PendingEcho&)>;

// capped: one line each for the log, for messages whose SEEN-BY or PATH
// were cut to mail::kMaxControlEntries.
quorvalis::Result<std::string> buildPacket(
    const mail::Address& ours, const mail::Address& link, const std::string& packet_password,
    const std::string& system_name, const std::vector<netmail::Message>& netmail,
    const std::vector<message::PendingEcho>& local_echo,
    const std::vector<message::PendingEcho>& forwarded, const EchoRecipients& sent_to,
    std::vector<std::string>& refused, std::vector<std::string>& capped);

struct outboundBundle {
  std::vector<binkp::OutboundFile> outFiles;
  std::string packetName;
  std::vector<netmail::Message> routed;
  std::vector<message::PendingEcho> routedEcho;
  std::vector<message::PendingEcho> forwardedEcho;
  std::vector<forwarding::PendingFileForward> forwardedFiles;
  file::Store* files = nullptr;  // where forwardedFiles are marked
  std::vector<forwarding::EchoForwardMark> forwardMarks;
  // Messages the link asked for again, and the store whose rescans they
  // settle once the packet is acknowledged.
  std::vector<std::int64_t> rescanned;
  areafix::EchoStore* echo_subscriptions = nullptr;
  bool point = false;
  std::string pointHost;
  std::vector<netmail::Message> netmailCopies;
  // Messages left out of the packet because a field holds a NUL byte, one
  // line each for the log; they are marked sent with the packet.
  std::vector<std::string> refused;
  // Messages whose SEEN-BY or PATH from outside were cut, one line each.
  std::vector<std::string> capped;
  // Local posts in the packet and the net/nodes of every link they are due
  // to: a post counts as sent once all of these confirmed it.
  std::map<std::int64_t, std::vector<std::string>> dueLinks;

  // Records as sent what the peer acknowledged by name.
  Error markSent(Result& result, const std::vector<std::string>& acknowledged,
                 const mail::Address& link_address, netmail::Store& netmail,
                 message::Store& messages) const;

 private:
  // Marks a local post sent once every link it is due to has it.
  Error MarkSentOnceDelivered(std::int64_t id, message::Store& messages) const;
  Error MarkPacketSent(Result& result, const mail::Address& link_address, netmail::Store& netmail,
                       message::Store& messages) const;
  // Files whose TIC and payload the peer both acknowledged get the link's
  // net/node in seen_by.
  Error MarkForwardedFiles(Result& result, const std::vector<std::string>& acknowledged,
                           const mail::Address& link_address) const;
};

// The MSGID of a local echo post: our address (no point) and its row id.
std::string LocalMsgID(const mail::Address& origin, std::int64_t id);
// The MSGID of netmail we pack: the sender's address and the row id with
// the top bit set (apart from echomail serials).
std::string NetmailMsgID(const mail::Address& origin, std::int64_t id);
// Upgrade step: local posts stored without MSGID (before it was stored, or
// by other writers of the database) get the one they go or went out with,
// by the address we use toward their network's first uplink.
Error StoreLocalMsgIDs(message::Store& messages, const std::vector<std::string>& our_addresses,
                       const std::vector<config::BinkpUplink>& all_links);

// What waits for cx.link: with the stores' echo subscriptions, forwarded
// echomail too; with their file stores, forwarded files after the packet
// (as TIC + file); with a point poster, the point's netmail copies.
quorvalis::Result<outboundBundle> buildOutboundBundle(const LinkContext& cx);

// Appends each forwarded file's TIC and the file (streamed from disk).
Error AddForwardedFiles(outboundBundle& b, const mail::Address& ours,
                        const config::BinkpUplink& link);

}  // namespace quorvalis::tosser
