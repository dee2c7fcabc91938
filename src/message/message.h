// The public message base: message areas (local and FTN echo areas), their
// messages, which messages each caller has read, each caller's QWK area
// selection, and the mail-exchange operations the mailer needs (pending areas
// for unknown echo tags, echomail with MSGID de-duplication, the outbound scan
// of unsent local posts, point deliveries and SEEN-BY bookkeeping).
//
// The Store is a thin object over the shared database handle and owns nothing
// else. Echomail keeps its SEEN-BY and PATH lines in the stored body; callers
// never see them (StripSeenByAndPathForDisplay).
//
// Thread-safety: a Store may be used from any number of threads; every
// operation is one statement or one short transaction on the shared handle.
// The free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "db/db.h"
#include "mail/seen_by.h"

namespace quorvalis::message {

inline constexpr ErrorKind ErrTagTaken{"message: area tag already taken"};
inline constexpr ErrorKind ErrAreaNotFound{"message: area not found"};

using TimePoint = std::chrono::system_clock::time_point;

// Why a post is refused, or that it is allowed (Area::CheckPost).
enum class PostCheck {
  kAllowed,
  kAccountPending,  // the author's account awaits the sysop's approval
  kAreaPending,     // the area awaits the sysop's approval
  kNotVisible,      // hidden, or not readable at the author's level: as if absent
  kReadOnly,        // readable, not writable at the author's level
};

// One row of message_areas.
struct Area {
  std::int64_t ID = 0;
  std::string Tag;
  std::string Name;
  std::string Description;
  std::string Network;  // empty for a local-only area
  int MinSLRead = 0;
  int MinSLWrite = 0;
  int SortOrder = 0;
  TimePoint CreatedAt;
  bool Pending = false;  // created by the mailer for an unknown tag, not yet approved
  bool Hidden = false;   // kept out of every caller-facing listing (set by the web admin)
  int KeepDays = 0;      // 0: the maintenance default
  int KeepMax = 0;       // 0: the maintenance default

  bool CanRead(int security_level) const { return security_level >= MinSLRead; }
  bool CanWrite(int security_level) const { return security_level >= MinSLWrite; }
  // The one check of every way of posting as an account (QWK replies, a
  // point's echomail): the first reason that refuses the post, in the order
  // listed in PostCheck.
  PostCheck CheckPost(int security_level, bool account_validated) const {
    if (!account_validated) return PostCheck::kAccountPending;
    if (Pending) return PostCheck::kAreaPending;
    if (Hidden || !CanRead(security_level)) return PostCheck::kNotVisible;
    if (!CanWrite(security_level)) return PostCheck::kReadOnly;
    return PostCheck::kAllowed;
  }
};

// An area with the counts of one caller.
struct AreaWithStats : Area {
  std::int64_t Total = 0;  // all messages of the area
  std::int64_t New = 0;    // messages without a read mark of the caller
  std::int64_t Yours = 0;  // messages the caller posted
};

// One row of messages as read back.
struct Message {
  std::int64_t ID = 0;
  std::int64_t AreaID = 0;
  std::optional<std::int64_t> FromUserID;  // the local author; empty for received mail
  // The stored from_name when not empty, else the author's current user name.
  std::string FromName;
  std::string ToName;
  std::string Subject;
  std::string Body;  // LF line ends
  TimePoint PostedAt;
  std::string MsgID;  // the MSGID kludge of received echomail; empty for local posts
  // The kludge lines received echomail arrived with (mail::LeadingKludges:
  // SOH lines ended by LF, in order), passed on when it is forwarded; empty
  // for local posts and for mail stored before they were kept.
  std::string Kludges;

  bool IsFromRemote() const { return !FromUserID.has_value(); }
};

// A local post waiting to be sent to the uplinks of its area's network.
struct PendingEcho : Message {
  std::string AreaTag;
};

// A value bound to a query's placeholder.
using Arg = db::Value;

class Store {
 public:
  explicit Store(db::Database& db) : db_(db) {}
  // The database, for a caller that runs several operations in one
  // transaction (the tosser stores a packet all or nothing).
  db::Database& database() { return db_; }

  // --- Areas ---
  // Inserts an area (not pending, not hidden, sort order 0). ErrTagTaken when
  // the tag exists in any letter case.
  Result<Area> CreateArea(const std::string& tag, const std::string& name,
                          const std::string& description, const std::string& network,
                          int min_sl_read, int min_sl_write);
  // ErrAreaNotFound when there is no such row; pending and hidden areas too.
  Result<Area> AreaByID(std::int64_t id);
  Result<Area> AreaByTag(const std::string& tag);
  // The areas a caller may see (readable, not pending, not hidden), ordered by
  // network, sort order and name, with the caller's counts.
  Result<std::vector<AreaWithStats>> ListAreaStats(int security_level, std::int64_t user_id);
  // Every area that is not pending, hidden ones included, whatever their
  // levels; ordered by network, sort order and name.
  Result<std::vector<Area>> AllAreas();
  // Every area, pending ones included (the sysop's listing).
  Result<std::vector<Area>> AreasForSysop();
  // Clears the pending flag; ErrAreaNotFound when there is no such area.
  Error Approve(std::int64_t area_id);
  // Sets or clears the hidden flag; ErrAreaNotFound when there is no such area.
  Error SetHidden(std::int64_t area_id, bool hidden);
  // Runs a query that selects exactly the thirteen area columns in the order
  // of Area. The query text is the caller's own, never outside input.
  Result<std::vector<Area>> QueryAreas(std::string_view query, const std::vector<Arg>& args = {});
  // Moves every area of network `old_name` (any letter case) to `new_name`;
  // returns the number of areas changed (0 when applied again).
  Result<std::int64_t> RenameNetwork(const std::string& old_name, const std::string& new_name);

  // --- Read state ---
  Result<std::unordered_set<std::int64_t>> ReadMessageIDs(std::int64_t user_id,
                                                          std::int64_t area_id);
  Error MarkMessageRead(std::int64_t user_id, std::int64_t message_id);
  // Marks every message of the area read; returns how many were newly marked.
  Result<std::int64_t> MarkAreaRead(std::int64_t user_id, std::int64_t area_id);

  // --- QWK area selection (empty: no explicit selection) ---
  Result<std::set<std::int64_t>> QWKSelectedAreaIDs(std::int64_t user_id);
  // Replaces the whole selection at once; on failure the old one survives.
  Error SetQWKSelectedAreas(std::int64_t user_id, const std::vector<std::int64_t>& area_ids);

  // --- Messages ---
  // A local post, marked read for its author. No permission check here. Names
  // and subject are stored as one line each and the body without NUL or
  // control bytes other than TAB, CR and LF (ansi::CleanStoredText).
  Result<Message> PostMessage(std::int64_t area_id, std::int64_t from_user_id,
                              const std::string& to_name, const std::string& subject,
                              const std::string& body);
  // As PostMessage, shown under from_name instead of the account's name.
  Result<Message> PostMessageAs(std::int64_t area_id, std::int64_t from_user_id,
                                const std::string& from_name, const std::string& to_name,
                                const std::string& subject, const std::string& body);
  Result<Message> MessageByID(std::int64_t id);
  // Every message of the area, oldest first (ties by id).
  Result<std::vector<Message>> ListMessages(std::int64_t area_id);
  // The area's messages the user has not read, oldest first.
  Result<std::vector<Message>> UnreadMessages(std::int64_t area_id, std::int64_t user_id);
  // Unread messages addressed to one of `names` (any letter case) in any area
  // the caller may read, not written by the caller, oldest first.
  Result<std::vector<Message>> UnreadToUser(std::int64_t user_id, int security_level,
                                            const std::vector<std::string>& names);
  // The newest messages (by id) of the area whose subject is one of
  // `subjects` in any letter case; only ID, Subject, Body and PostedAt set.
  Result<std::vector<Message>> SubjectBodies(std::int64_t area_id,
                                             const std::vector<std::string>& subjects,
                                             std::int64_t limit);
  // Deletes these messages in one transaction (ids already gone are passed
  // over); returns how many were deleted. Callers keep the list short: the
  // write lock is held until it is done.
  Result<std::int64_t> DeleteMessages(const std::vector<std::int64_t>& ids);

  // --- Mail exchange ---
  struct EnsuredArea {
    Area area;
    bool created = false;
  };
  // The area with this tag; a missing one is created pending (hidden from
  // callers until the sysop approves it). Tolerates a concurrent creation.
  Result<EnsuredArea> EnsureArea(const std::string& tag, const std::string& name,
                                 const std::string& network);

  struct Stored {
    Message message;
    bool created = false;  // false: a message with this MSGID was already in the area
  };
  // Stores echomail from another system, with the kludge block it arrived
  // with (kept for forwarding, never shown); a repeated non-empty MSGID in
  // the same area returns the stored copy with created = false.
  Result<Stored> ReceiveEcho(std::int64_t area_id, const std::string& from_name,
                             const std::string& subject, const std::string& body,
                             const std::string& msgid, TimePoint posted_at,
                             const std::string& kludges = "");
  // Stores echomail a local account wrote elsewhere (through a point), with
  // the same MSGID rule; a new row is marked read for its author. Its texts
  // are cleaned as PostMessage's.
  Result<Stored> PostEcho(std::int64_t area_id, std::int64_t author_id, const std::string& to_name,
                          const std::string& subject, const std::string& body,
                          const std::string& msgid, TimePoint posted_at);
  // Unsent local posts in the areas of `network` (any letter case), oldest
  // first. An empty network yields nothing.
  Result<std::vector<PendingEcho>> PendingOutboundEcho(const std::string& network);
  // Records that a local post was acknowledged; a second call keeps the first time.
  Error MarkSent(std::int64_t message_id);
  Result<std::unordered_set<std::int64_t>> DeliveredToPoint(const std::string& host);
  Error MarkDeliveredToPoint(std::int64_t message_id, const std::string& host);
  // Appends a SEEN-BY line for net_node unless the body already names it;
  // the read and the write are one transaction, so concurrent marks of one
  // message are never lost.
  Error MarkSeenBy(std::int64_t message_id, const std::string& net_node);
  // The same for a bundle's messages (and point deliveries below) in one
  // transaction: one commit, not one a message. A message deleted meanwhile
  // is passed over.
  Error MarkSeenBy(const std::vector<std::int64_t>& message_ids, const std::string& net_node);
  Error MarkDeliveredToPoint(const std::vector<std::int64_t>& message_ids,
                             const std::string& host);

  // Calls keep with each message of "SELECT <a message's columns> FROM
  // messages m <index> <author join> <rest>" in row order until it returns
  // false; index is empty or an INDEXED BY clause. One read transaction.
  Error ForEachMessage(std::string_view index, std::string_view rest, const std::vector<Arg>& args,
                       const std::function<bool(Message&&)>& keep);

 private:
  Result<std::vector<Message>> QueryMessages(std::string_view rest, const std::vector<Arg>& args);
  Result<Stored> StoreEcho(std::int64_t area_id, std::optional<std::int64_t> author_id,
                           const std::string& from_name, const std::string& to_name,
                           const std::string& subject, const std::string& body,
                           const std::string& msgid, TimePoint posted_at,
                           const std::string& kludges, const char* what);
  Result<Message> Post(std::int64_t area_id, std::int64_t from_user_id,
                       const std::string& from_name, const std::string& to_name,
                       const std::string& subject, const std::string& body);

  db::Database& db_;
};

// --- SEEN-BY bookkeeping and display (pure) ---

// True for a net/node pair: one slash with decimal digits on both sides
// ("5020/1042"); zone, point and domain forms are not pairs.
bool IsNetNode(std::string_view token);
// The net/node pairs of every SEEN-BY line of an echomail body (any case,
// anywhere in the body), read in 2-D form ("5020/1 2" names 5020/2 too).
std::set<std::string> SeenByNetNodes(std::string_view body);
// The same as systems, read without copying the body's lines: what
// forwarding asks of every message for every link.
std::set<mail::NetNode> SeenBySystems(std::string_view body);
// The body with one "SEEN-BY: " line appended for the pairs it does not name
// yet (sorted as text); unchanged when there are none. Tokens that are not
// net/node pairs are left out.
std::string AddSeenByLine(std::string_view body, const std::vector<std::string>& net_nodes);
// What two copies of one echo message without MSGID have in common: its
// text without kludge lines (^A), SEEN-BY, PATH and trailing blank lines.
std::string EchoDupeText(std::string_view body);
// The hex SHA-256 of sender, recipient, subject, date written (to the
// second) and EchoDupeText: how echomail without MSGID is known again.
std::string EchoDupeHash(std::string_view from_name, std::string_view to_name,
                         std::string_view subject, TimePoint written, std::string_view body);
// The body without its trailing SEEN-BY, PATH and blank lines.
std::string StripSeenByAndPathForDisplay(std::string_view body);

}  // namespace quorvalis::message
