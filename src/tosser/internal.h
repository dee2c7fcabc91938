// Pieces of the tosser that its tests and benchmark reach directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/io.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

// --- Our side and the caller's side of a session ---
mail::Address ourAddressForUplink(const std::vector<std::string>& candidates,
                                  const mail::Address& link_address);
std::optional<config::BinkpUplink> matchUplink(const std::vector<std::string>& peer_addresses,
                                               const std::vector<config::BinkpUplink>& links);
std::vector<std::string> acceptedPacketPasswords(const config::BinkpUplink& link,
                                                 const std::vector<config::BinkpUplink>& links);
bool isPoint(const config::BinkpUplink& link);

// --- Outbound ---
bool uplinkOwnsZone(const config::BinkpUplink& link, int zone);
std::optional<config::BinkpUplink> uplinkForDestination(
    const std::vector<config::BinkpUplink>& links, std::string_view destination);
std::vector<netmail::Message> routeOutbound(const std::vector<netmail::Message>& pending,
                                            const std::vector<config::BinkpUplink>& all_links,
                                            const config::BinkpUplink& link);
std::string appendTearline(std::string_view body, std::string_view system_name,
                           std::string_view origin_address);
std::string msgIDOriginNetNode(std::string_view msgid);

quorvalis::Result<std::string> buildPacket(const mail::Address& ours, const mail::Address& link,
                                           const std::string& packet_password,
                                           const std::string& system_name,
                                           const std::vector<netmail::Message>& netmail,
                                           const std::vector<message::PendingEcho>& local_echo,
                                           const std::vector<message::PendingEcho>& forwarded);

struct outboundBundle {
  std::vector<binkp::OutboundFile> outFiles;
  std::string packetName;
  std::vector<netmail::Message> routed;
  std::vector<message::PendingEcho> routedEcho;
  std::vector<message::PendingEcho> forwardedEcho;
  bool point = false;
  std::string pointHost;

  // Records as sent what the peer acknowledged by name.
  Error markSent(Result& result, const std::vector<std::string>& acknowledged,
                 const mail::Address& link_address, netmail::Store& netmail,
                 message::Store& messages) const;
};

quorvalis::Result<outboundBundle> buildOutboundBundle(
    const mail::Address& ours, const mail::Address& link_address, const std::string& system_name,
    const config::BinkpUplink& link, const std::vector<config::BinkpUplink>& all_links,
    netmail::Store& netmail, message::Store& messages);

// --- Inbound ---
bool isPacketFile(std::string_view name);
bool isPacketBundleFile(std::string_view name);
struct namedPacket {
  std::string name;
  std::string data;
};
quorvalis::Result<std::vector<namedPacket>> extractPacketBundle(std::string_view name,
                                                                std::string_view data);

std::pair<std::string, bool> echoAreaTag(std::string_view body);
std::string stripLeadingKludges(std::string_view body);
std::string echoMsgID(std::string_view body);

struct tossCounts {
  int netmail = 0;
  int echomail = 0;
  bool storeFailed = false;  // the database, not the packet, was at fault
};
// Tosses one packet; the counts include what was stored before a failure.
Error tossInbound(mail::ByteReader& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  tossCounts& counts);

// A received file held for tossing: its durable copy in the inbound archive
// (listed as unfinished until tossed) or, without an archive, its bytes.
struct spooledFile {
  binkp::InboundFile file;
  std::unique_ptr<archive::Capture> capture;
  std::string data;
};
// Takes the whole file and, with an archive, keeps it safe on disk.
quorvalis::Result<spooledFile> spoolInbound(const binkp::InboundFile& file, mail::ByteReader& in,
                                            const Stores& stores, const std::string& link_address,
                                            const std::string& link_host);
// Tosses a kept file and records its archive outcome.
Error tossSpooled(spooledFile& spooled, const std::vector<std::string>& accepted_passwords,
                  const Stores& stores, Result& result);

// Receives and tosses in one go.
Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in,
                        const std::vector<std::string>& accepted_passwords, const Stores& stores,
                        Result& result, const std::string& link_address,
                        const std::string& link_host);

}  // namespace quorvalis::tosser
