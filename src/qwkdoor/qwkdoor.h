// QWK offline mail for one caller, against the stores: which messages go
// into a packet, marking them read once the caller has the packet, and
// turning an uploaded reply packet into posts and netmail. The packet format
// itself is kit/qwk; the caller's screens are in bbs.
//
// Conference 0 ("Personal") carries the caller's netmail; every other
// conference number is a message area's id.
//
// Thread-safety: stateless; the stores do their own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kit/qwk/qwk.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "user/user.h"

namespace quorvalis::qwkdoor {

struct BuildResult {
  std::string PacketPath;  // empty when there was nothing to pack
  int MessageCount = 0;
  std::vector<std::int64_t> UnreadNetmailIDs;
  std::map<std::int64_t, std::vector<std::int64_t>> MarkRead;  // area id -> message ids
};

struct Rejected {
  int Index = 0;
  std::string To;
  std::string Subject;
  std::string Reason;
};
void to_json(nlohmann::json& j, const Rejected& r);

struct RouteResult {
  int Posted = 0;
  int Sent = 0;
  std::vector<Rejected> RejectedReplies;
};

struct Recipient {
  std::int64_t UserID = 0;
  std::string Name;
  std::string Address;
  bool Found = false;
};

std::string BBSID(std::string_view bbs_name);

Result<BuildResult> BuildPacketForUser(message::Store& messages, netmail::Store& netmail,
                                       const user::User& u, const std::string& bbs_name,
                                       const std::string& sysop_name, const std::string& dir,
                                       std::chrono::system_clock::time_point now);

Error CommitRead(message::Store& messages, netmail::Store& netmail, std::int64_t user_id,
                 const std::vector<std::int64_t>& netmail_ids,
                 const std::map<std::int64_t, std::vector<std::int64_t>>& mark_read);

// Routes every reply; on a store failure returns the counts so far with the
// error (what was delivered stays delivered). Once max_delivered replies are
// posted or sent, each further reply is rejected (a reply packet may hold a
// quarter of a million of them).
std::pair<RouteResult, Error> RouteReplies(message::Store& messages, netmail::Store& netmail,
                                           user::Store& users, const std::string& ftn_address,
                                           const user::User& u,
                                           const std::vector<qwk::PackedMessage>& replies,
                                           int max_delivered);

Result<Recipient> netmailRecipient(user::Store& users, std::string_view recipient);

}  // namespace quorvalis::qwkdoor
