// Private mail, one recipient per row of `netmail_messages`: local mail is
// delivered by writing the row, mail for another FTN system waits in the
// table until the mailer sends it, and mail that arrived for nobody known is
// kept for the sysop. Read state lives on the row itself.
//
//   netmail::Store mail(*db);
//   auto m = mail.Send(me, our_address, bob_id, "Bob", "", "Hi", "Hello", false);
//   auto inbox = mail.Inbox(bob_id);   // newest first
//
// Thread-safety: a Store may be shared by any number of threads; it holds
// nothing but the database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/db.h"

namespace quorvalis::netmail {

using TimePoint = std::chrono::system_clock::time_point;

struct Message {
  std::int64_t ID = 0;
  std::optional<std::int64_t> FromUserID;  // none for mail from another system
  // The local sender's current user name, else the stored remote name.
  std::string FromName;
  std::string FromAddress;
  std::optional<std::int64_t> ToUserID;  // none for outbound or unresolved mail
  std::string ToName;
  std::string ToAddress;  // as typed; empty for local delivery
  std::string Subject;
  std::string Body;
  TimePoint PostedAt;
  std::optional<TimePoint> ReadAt;
  std::optional<TimePoint> SentAt;
  bool Crash = false;
  // The MSGID of the message this one answers, sent as its REPLY; empty
  // when it answers none (or one without MSGID).
  std::string ReplyTo;

  bool IsRead() const { return ReadAt.has_value(); }
};

class Store {
 public:
  explicit Store(db::Database& db) : db_(db) {}

  // Writes one message from a local account; a to_user_id of 0 or less is
  // stored as no recipient account. Names, address and subject are stored as
  // one line each and the body without NUL or control bytes other than TAB,
  // CR and LF (ansi::CleanStoredText); SendSystem's likewise.
  // reply_to: the MSGID of the message it answers (AnsweredMsgID), if any.
  Result<Message> Send(std::int64_t from_user_id, const std::string& from_address,
                       std::int64_t to_user_id, const std::string& to_name,
                       const std::string& to_address, const std::string& subject,
                       const std::string& body, bool crash, const std::string& reply_to = "");
  Result<Message> MessageByID(std::int64_t id);
  // The user's messages, read or not, newest first.
  Result<std::vector<Message>> Inbox(std::int64_t user_id);
  // Messages with no local recipient and no address to send to, newest first.
  Result<std::vector<Message>> UnresolvedInbox(int limit);
  Result<std::int64_t> UnreadCount(std::int64_t user_id);
  // Sets the read time once; later calls keep it.
  Error MarkRead(std::int64_t message_id);
  // Deleting a missing message is not an error.
  Error Delete(std::int64_t message_id);

  // Mail exchange.
  // Queues mail written by the system itself (the robots' replies).
  Result<Message> SendSystem(const std::string& from_name, const std::string& from_address,
                             const std::string& to_name, const std::string& to_address,
                             const std::string& subject, const std::string& body, bool crash);
  // Stores mail that arrived from another system; to_user_id 0 or less means
  // no local recipient.
  Result<Message> Receive(const std::string& from_name, const std::string& from_address,
                          std::int64_t to_user_id, const std::string& to_name,
                          const std::string& to_address, const std::string& subject,
                          const std::string& body, TimePoint posted_at, bool crash);
  // Mail for other systems not yet handed to a peer, oldest first.
  Result<std::vector<Message>> PendingOutbound();
  // Sets the sent time once; later calls keep it.
  Error MarkSent(std::int64_t message_id);
  Result<std::set<std::int64_t>> DeliveredToPoint(const std::string& host);
  Error MarkDeliveredToPoint(std::int64_t message_id, const std::string& host);

 private:
  // Runs the message query with the given filter and order; failures read
  // "<query_context>: cause" or "<scan_context>: cause".
  template <class... A>
  Result<std::vector<Message>> List(std::string_view where_order, const std::string& query_context,
                                    const std::string& scan_context, const A&... args);

  db::Database& db_;
};

// What a reply to m answers: the MSGID kludge at the top of its text (mail
// from another system keeps its kludges there); empty when it has none.
std::string AnsweredMsgID(const Message& m);

// Whether text has the form zone:net/node or zone:net/node.point with decimal
// numbers (an optional sign allowed, nothing else).
bool IsFTNAddress(std::string_view text);

}  // namespace quorvalis::netmail
