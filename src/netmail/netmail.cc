/*
 * Stores private mail as rows of netmail_messages and reads it back, along with two helpers that
 * parse message text and addresses. The writers insert a row and then reload it through
 * MessageByID, so the caller gets what the database holds, not an echo of the arguments. The loads
 * share kSelect and ScanMessage. Nothing is moved between folders: to_user_id, to_address and
 * sent_at alone decide whether a row shows up in Inbox, UnresolvedInbox or PendingOutbound.
 * MarkSent takes a message off the outbound list, while deliveries to a point are tracked per host
 * in a table of their own.
 */
#include "netmail/netmail.h"

#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/sanitize.h"
#include "mail/kludges.h"

namespace quorvalis::netmail {

namespace {

// Mail written here (by a caller, a caller's reader program or the robots)
// is cleaned on the way in: it is shown to callers and sent on in packets
// (ansi::CleanStoredText).
using ansi::CleanBody;
using ansi::CleanLine;

// The LEFT JOIN keeps rows whose from_user_id is NULL, which is what SendSystem and Receive write;
// an inner join would drop them all. For those rows COALESCE falls back to the stored from_name.
constexpr std::string_view kSelect =
    "SELECT m.id, m.from_user_id, COALESCE(u.username, m.from_name), m.from_address, "
    "m.to_user_id, m.to_name, m.to_address, m.subject, m.body, m.posted_at, m.read_at, "
    "m.sent_at, m.crash, m.reply_to FROM netmail_messages m "
    "LEFT JOIN users u ON u.id = m.from_user_id";

Result<Message> ScanMessage(const db::Row& row) {
  Message m;
  // Matched to kSelect by position, so a column added or moved there must be added or moved here
  // too.
  TRY(row.Scan(m.ID, m.FromUserID, m.FromName, m.FromAddress, m.ToUserID, m.ToName, m.ToAddress,
               m.Subject, m.Body, m.PostedAt, m.ReadAt, m.SentAt, m.Crash, m.ReplyTo));
  return m;
}

// Turns 0 and negative ids into NULL. UnresolvedInbox and PendingOutbound test for IS NULL, so a
// stored 0 would keep the message out of both.
std::optional<std::int64_t> Recipient(std::int64_t user_id) {
  if (user_id <= 0) return std::nullopt;
  return user_id;
}

}  // namespace

std::string AnsweredMsgID(const Message& m) {
  return mail::KludgeValue(mail::LeadingKludges(m.Body).lines, "MSGID");
}

// Cuts at the first colon, then the first slash, then the first dot: "2:5020/1042.7" gives 2,
// 5020, 1042 and 7. A second dot, as in "1:2/3.4.5", leaves "4.5" as the point, which is not
// decimal, so the text is refused.
bool IsFTNAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !IsDecimal(text.substr(0, colon))) return false;
  std::string_view rest = text.substr(colon + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !IsDecimal(rest.substr(0, slash))) return false;
  rest = rest.substr(slash + 1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return IsDecimal(rest);
  return IsDecimal(rest.substr(0, dot)) && IsDecimal(rest.substr(dot + 1));
}

// where_order is pasted into the SQL as it stands, so values belong in args, which are bound to
// its question marks in order.
template <class... A>
Result<std::vector<Message>> Store::List(std::string_view where_order,
                                         const std::string& query_context,
                                         const std::string& scan_context, const A&... args) {
  std::vector<Message> out;
  // Kept apart from Query's own result so that a row that fails to scan is reported under
  // scan_context.
  Error scan_err;
  Error err = db_.Query(
      Sprintf("%s %s", kSelect, where_order),
      [&](const db::Row& row) -> Error {
        auto m = ScanMessage(row);
        if (!m) {
          scan_err = Errorf("%s: %w", scan_context, m.error());
          return scan_err;
        }
        out.push_back(std::move(*m));
        return {};
      },
      args...);
  // Checked before err, so a scan failure is not wrapped a second time as a query failure.
  if (scan_err.failed()) return scan_err;
  if (err.failed()) return Errorf("%s: %w", query_context, err);
  return out;
}

Result<Message> Store::Send(std::int64_t from_user_id, const std::string& from_address,
                            std::int64_t to_user_id, const std::string& to_name,
                            const std::string& to_address, const std::string& subject,
                            const std::string& body, bool crash, const std::string& reply_to) {
  // from_name is left out because kSelect takes a local sender's name from users.
  auto id = db_.Insert(
      "INSERT INTO netmail_messages (from_user_id, from_address, to_user_id, to_name, "
      "to_address, subject, body, crash, reply_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      from_user_id, from_address, Recipient(to_user_id), CleanLine(to_name), CleanLine(to_address),
      CleanLine(subject), CleanBody(body), crash, CleanLine(reply_to));
  if (!id) return Errorf("netmail: send: %w", id.error());
  // The row is already inserted here, so an error from this reload does not mean that nothing was
  // stored.
  return MessageByID(*id);
}

Result<Message> Store::MessageByID(std::int64_t id) {
  // Starts as an error, so a callback that never runs cannot pass for an empty message.
  Result<Message> m = Error(db::ErrNoRows);
  Error err = db_.QueryRow(
      Sprintf("%s WHERE m.id = ?", kSelect), [&](const db::Row& row) { m = ScanMessage(row); }, id);
  if (err.failed()) return Errorf("netmail: load %d: %w", id, err);
  // The callback returns nothing to QueryRow; a failed scan is seen only through m.
  if (!m) return Errorf("netmail: load %d: %w", id, m.error());
  return m;
}

// CURRENT_TIMESTAMP counts whole seconds, so the id settles the order of messages stored within
// the same second.
Result<std::vector<Message>> Store::Inbox(std::int64_t user_id) {
  return List("WHERE m.to_user_id = ? ORDER BY m.posted_at DESC, m.id DESC",
              Sprintf("netmail: inbox for user %d", user_id), "netmail: scan inbox row", user_id);
}

// SQLite takes a negative limit as no limit.
Result<std::vector<Message>> Store::UnresolvedInbox(int limit) {
  return List(
      "WHERE m.to_user_id IS NULL AND m.to_address = '' "
      "ORDER BY m.posted_at DESC, m.id DESC LIMIT ?",
      "netmail: unresolved inbox", "netmail: scan unresolved inbox row", limit);
}

// COUNT(*) yields a row even when nothing matches, so a user without unread mail gets 0, not a
// no-rows error.
Result<std::int64_t> Store::UnreadCount(std::int64_t user_id) {
  std::int64_t n = 0;
  Error err = db_.QueryRow(
      "SELECT COUNT(*) FROM netmail_messages WHERE to_user_id = ? AND read_at IS NULL",
      [&](const db::Row& row) { n = row.Int(0); }, user_id);
  if (err.failed()) return Errorf("netmail: unread count for user %d: %w", user_id, err);
  return n;
}

namespace {

// Runs sql, which stamps one message (read_at, sent_at) unless stamped
// already; state names the stamp in the error ("mark 7 read").
Error StampOnce(db::Database& db, std::string_view sql, std::int64_t message_id,
                std::string_view state) {
  // The number of changed rows is not looked at: a message already stamped, or an id that does not
  // exist, counts as success.
  auto n = db.Run(sql, message_id);
  if (!n) return Errorf("netmail: mark %d %s: %w", message_id, state, n.error());
  return {};
}

}  // namespace

Error Store::MarkRead(std::int64_t message_id) {
  return StampOnce(
      db_,
      "UPDATE netmail_messages SET read_at = CURRENT_TIMESTAMP WHERE id = ? AND read_at IS NULL",
      message_id, "read");
}

Error Store::Delete(std::int64_t message_id) {
  auto n = db_.Run("DELETE FROM netmail_messages WHERE id = ?", message_id);
  if (!n) return Errorf("netmail: delete %d: %w", message_id, n.error());
  return {};
}

// With no recipient account stored, a non-empty to_address queues the mail in PendingOutbound; an
// empty one leaves it in UnresolvedInbox.
Result<Message> Store::SendSystem(const std::string& from_name, const std::string& from_address,
                                  const std::string& to_name, const std::string& to_address,
                                  const std::string& subject, const std::string& body, bool crash) {
  auto id = db_.Insert(
      "INSERT INTO netmail_messages (from_user_id, from_name, from_address, to_user_id, to_name, "
      "to_address, subject, body, crash) VALUES (NULL, ?, ?, NULL, ?, ?, ?, ?, ?)",
      CleanLine(from_name), from_address, CleanLine(to_name), CleanLine(to_address), CleanLine(subject), CleanBody(body),
      crash);
  if (!id) return Errorf("netmail: send system: %w", id.error());
  auto m = MessageByID(*id);
  if (!m) return Errorf("netmail: send system: %w", m.error());
  return m;
}

// When there is no local recipient, to_address decides where the mail goes: empty puts it in
// UnresolvedInbox, anything else makes PendingOutbound return it for sending.
Result<Message> Store::Receive(const std::string& from_name, const std::string& from_address,
                               std::int64_t to_user_id, const std::string& to_name,
                               const std::string& to_address, const std::string& subject,
                               const std::string& body, TimePoint posted_at, bool crash) {
  // posted_at comes from the caller, so the lists sort this mail by that time and not by when the
  // row was written.
  auto id = db_.Insert(
      "INSERT INTO netmail_messages (from_user_id, from_name, from_address, to_user_id, to_name, "
      "to_address, subject, body, posted_at, crash) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      from_name, from_address, Recipient(to_user_id), to_name, to_address, subject, body,
      FormatTimestamp(posted_at), crash);
  if (!id) return Errorf("netmail: receive: %w", id.error());
  auto m = MessageByID(*id);
  if (!m) return Errorf("netmail: receive: %w", m.error());
  return m;
}

Result<std::vector<Message>> Store::PendingOutbound() {
  return List(
      "WHERE m.to_user_id IS NULL AND m.to_address != '' AND m.sent_at IS NULL "
      "ORDER BY m.posted_at, m.id",
      "netmail: pending outbound", "netmail: scan pending outbound row");
}

Error Store::MarkSent(std::int64_t message_id) {
  return StampOnce(
      db_,
      "UPDATE netmail_messages SET sent_at = CURRENT_TIMESTAMP WHERE id = ? AND sent_at IS NULL",
      message_id, "sent");
}

// Being in this set does not set sent_at, so PendingOutbound goes on returning the message until
// MarkSent is called.
Result<std::set<std::int64_t>> Store::DeliveredToPoint(const std::string& host) {
  std::set<std::int64_t> ids;
  Error err = db_.QueryInts("SELECT message_id FROM netmail_point_deliveries WHERE uplink_host = ?",
                            ids, host);
  if (err.failed()) return Errorf("netmail: point deliveries for %s: %w", host, err);
  return ids;
}

Error Store::MarkDeliveredToPoint(std::int64_t message_id, const std::string& host) {
  // OR IGNORE makes a repeat that hits a uniqueness constraint a successful no-op.
  auto n = db_.Run(
      "INSERT OR IGNORE INTO netmail_point_deliveries (message_id, uplink_host) VALUES (?, ?)",
      message_id, host);
  if (!n) return Errorf("netmail: mark %d delivered to %s: %w", message_id, host, n.error());
  return {};
}

}  // namespace quorvalis::netmail
