// Subscription stores of the Areafix and Filefix robots: which areas a link
// asked this system for ("inbound") or this system asked a link for
// ("outbound", written by the web administration program), and which areas
// the sysop allows each link to request (grants).
//
//   areafix::EchoStore echo(*db);
//   if (auto ok = echo.IsGranted(host, "FSX_GEN"); ok && *ok) echo.Request(host, "FSX_GEN", areafix::kInbound);
//
// Tags are compared ignoring case (the tag columns are NOCASE; the sets
// GrantedTags returns hold upper-cased tags). The subscription row keeps the
// tag as the requester typed it.
//
// Thread-safety: a store may be shared by any number of threads; every
// operation is one statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/db.h"

namespace quorvalis::areafix {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kOutbound = "outbound";
inline constexpr const char* kInbound = "inbound";

struct Subscription {
  std::int64_t ID = 0;
  std::string UplinkHost;
  std::string AreaTag;
  std::string Direction;
  TimePoint RequestedAt;
};

// One implementation for both robots; they differ only in tables and texts.
class SubscriptionStore {
 public:
  Error Request(const std::string& host, const std::string& tag, const std::string& direction);
  Error Withdraw(const std::string& host, const std::string& tag, const std::string& direction);
  Result<bool> IsGranted(const std::string& host, const std::string& tag);
  Result<std::set<std::string>> GrantedTags(const std::string& host);
  // Newest requested_at first.
  Result<std::vector<Subscription>> ListForUplink(const std::string& host,
                                                  const std::string& direction);
  Result<bool> IsSubscribed(const std::string& host, const std::string& tag,
                            const std::string& direction);
  // A paused link keeps its subscriptions but is sent nothing of this kind
  // until it resumes (the robot's %PAUSE and %RESUME).
  Error SetPaused(const std::string& host, bool paused);
  Result<bool> IsPaused(const std::string& host);

 protected:
  struct Names {
    const char* subscriptions;  // table
    const char* grants;         // table
    const char* what;           // "echo" or "file-echo" in subscription texts
    const char* grant_what;     // "echo" or "file" in grant texts
  };
  SubscriptionStore(db::Database& db, Names names) : db_(db), names_(names) {}
  Result<std::vector<Subscription>> GrantRows(const std::string& host);

  db::Database& db_;
  Names names_;
};

// One message a link asked to be sent again, and the tag it goes under.
struct Rescan {
  std::int64_t MessageID = 0;
  std::string AreaTag;
};

// echo_subscriptions / echo_area_grants, and the rescans links asked for
// (echo_rescans).
class EchoStore : public SubscriptionStore {
 public:
  explicit EchoStore(db::Database& db)
      : SubscriptionStore(db, {"echo_subscriptions", "echo_area_grants", "echo", "echo"}) {}
  // The host's grants as inbound subscriptions stamped with the grant time
  // (points receive the areas they are granted without asking).
  Result<std::vector<Subscription>> Grants(const std::string& host) { return GrantRows(host); }

  // Queues the area's newest `count` messages (by arrival) to be sent to
  // the link again under `tag`; returns how many that is (fewer when the
  // area holds fewer). A message queued twice is sent once.
  Result<int> QueueRescan(const std::string& host, std::int64_t area_id, const std::string& tag,
                          int count);
  // The tags the link has rescans queued under (upper-cased).
  Result<std::set<std::string>> RescanTags(const std::string& host);
  // At most `limit` of the link's queued rescans, oldest message first.
  Result<std::vector<Rescan>> Rescans(const std::string& host, size_t limit);
  // The link got these messages: their rescans are done.
  Error DropRescans(const std::string& host, const std::vector<std::int64_t>& message_ids);
  // The link's rescans under a tag (one it no longer has).
  Error DropRescans(const std::string& host, const std::string& tag);
};

// file_echo_subscriptions / file_area_grants.
class FileStore : public SubscriptionStore {
 public:
  explicit FileStore(db::Database& db)
      : SubscriptionStore(
            db, {"file_echo_subscriptions", "file_area_grants", "file-echo", "file"}) {}
};

}  // namespace quorvalis::areafix
