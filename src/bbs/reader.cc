// The message list of one area and the message reader.
#include <algorithm>

#include "base/format.h"
#include "bbs/message_screens.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

const std::string fallbackMsgReadMeta = MessageMetaTemplate("\x1b[1;36m", "\x1b[36m");

// can_write changes just the hint; the keys themselves are handled in browseArea, which passes the
// same flag on to attemptPostMessage.
std::string ListHint(bool can_write) {
  return can_write ? "[Up/Down] Move   [Enter] Read   [P] Post   [Q] Back"
                   : "[Up/Down] Move   [Enter] Read   [Q] Back";
}
std::string EmptyHint(bool can_write) { return can_write ? "[P] Post   [Q] Back" : "[Q] Back"; }
// P means previous in the reader, while in the list the same key posts.
std::string ReaderHint(bool can_write) {
  return can_write ? "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Back to list"
                   : "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [Q] Back to list";
}

// browseArea calls this once and reuses the result for its redraws; drawMessageList calls it each
// time it draws.
ListTemplates MessageListTemplates(const Board& board) {
  return LoadListTemplates(board, "msglist", kFallbackListRow, kFallbackListRowSelected,
                           fallbackMsgListColumns);
}

// Draws the list with templates the caller has already loaded. A message is flagged NEW when its
// ID is missing from the read set, so the flag is as current as the set passed in.
Result<int> DrawMessageListWith(Visit& v, const ListTemplates& tmpl, const message::Area& area,
                                const std::vector<message::Message>& messages, int selected,
                                int offset, bool can_write,
                                const std::unordered_set<std::int64_t>& read) {
  Terminal& t = v.terminal();
  return DrawListScreen(t,
                        ItemListScreen(renderMessageListHeader(v, area), tmpl, messages, selected,
                                       ListHint(can_write),
                                       [&](const message::Message& m) -> ansi::Vars {
                                         return {{"SUBJECT", m.Subject},
                                                 {"FROM", m.FromName},
                                                 {"DATE", ListDate(t, m.PostedAt)},
                                                 {"NEWFLAG", read.contains(m.ID) ? "" : "NEW"}};
                                       }),
                        offset);
}

}  // namespace

// The filled and the empty list share this header, so the top of the screen is the same for both.
std::string renderMessageListHeader(Visit& v, const message::Area& area) {
  return RenderAreaListHeader(v, "msglist.ans", area.Name);
}

Result<int> drawMessageList(Visit& v, const message::Area& area,
                            const std::vector<message::Message>& messages, int selected, int offset,
                            bool can_write, const std::unordered_set<std::int64_t>& read) {
  return DrawMessageListWith(v, MessageListTemplates(v.board()), area, messages, selected, offset,
                             can_write, read);
}

// Needs no templates, as there are no rows to fill. The reset after the header keeps its colours
// from running into the text.
Error drawEmptyMessageList(Visit& v, const message::Area& area, bool can_write) {
  return v.terminal().Print(renderMessageListHeader(v, area) + kReset +
                            "(no messages yet)\r\n\r\n" + White() + EmptyHint(can_write) + kReset);
}

// The callbacks capture messages, read and can_write by reference, so each one sees what the
// latest load stored there.
Error browseArea(Visit& v, const MessageScreens& m, const message::Area& area) {
  const user::User& u = v.account();
  const ListTemplates tmpl = MessageListTemplates(v.board());
  std::vector<message::Message> messages;
  std::unordered_set<std::int64_t> read;
  bool can_write = false;
  // The capture by reference matters here: can_write is still false when the lambda is made and
  // gets its real value in the load callback.
  const auto post = [&] { return attemptPostMessage(v, m, area, can_write); };
  return BrowseAreaList(
      v.terminal(), messages, read,
      [&]() -> Error {
        messages = TRY(m.store.ListMessages(area.ID));
        read = TRY(m.store.ReadMessageIDs(u.ID, area.ID));
        // Worked out again at each load from the account, which u refers to and does not copy.
        can_write = area.CanWrite(u.SecurityLevel);
        return {};
      },
      [&] { return drawEmptyMessageList(v, area, can_write); }, 'p', post,
      [&](int selected, int offset) {
        return DrawMessageListWith(v, tmpl, area, messages, selected, offset, can_write, read);
      },
      [&](const Key& k, int selected) -> Result<ListStep> {
        if (k.Type == KeyEnter) {
          // The reader marks messages read in the store, not in the local read set, so the list is
          // reloaded to bring its NEW flags up to date.
          TRY(readMessage(v, m, area, messages, selected));
          return ListStep::kReload;
        }
        if (IsCharKey(k, 'p')) {
          // A new post goes through the store and is not added to the local messages vector; the
          // reload fetches it.
          TRY(post());
          return ListStep::kReload;
        }
        return ListStep::kStay;
      });
}

std::string renderMessageReaderHeader(Visit& v, const message::Area& area, int index, int total) {
  return RenderAreaReaderHeader(v, "msgread.ans", area.Name, "MSGNUM", "MSGCOUNT", index, total);
}

// index is zero-based and must lie inside messages, because it is used without a check; the caller
// also chooses the key hint.
Result<int> drawReader(Visit& v, const message::Area& area,
                       const std::vector<message::Message>& messages, int index, int offset,
                       const std::string& hint) {
  const message::Message& m = messages[static_cast<size_t>(index)];
  // The stripped body is a copy for the screen; the message in the list keeps its full text.
  std::string body = message::StripSeenByAndPathForDisplay(m.Body);
  return DrawReaderScreen(
      v,
      {renderMessageReaderHeader(v, area, index, static_cast<int>(messages.size())),
       "msgread",
       fallbackMsgReadMeta,
       {{"FROM", m.FromName},
        {"TO", m.ToName},
        {"SUBJECT", m.Subject},
        {"DATE", ReaderDate(v.terminal(), m.PostedAt)}},
       body,
       hint},
      offset);
}

// The right to write is taken from the account at each draw, so the hint follows a changed level.
Result<int> drawMessageReader(Visit& v, const message::Area& area,
                              const std::vector<message::Message>& messages, int index,
                              int offset) {
  return drawReader(v, area, messages, index, offset,
                    ReaderHint(area.CanWrite(v.account().SecurityLevel)));
}

// Hands RunReader the starting index and the last valid one: five messages give 4. The callbacks
// index the same vector, so it must stay unchanged until the reader returns.
Error readMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                  const std::vector<message::Message>& messages, int index) {
  return RunReader(
      v.terminal(), index, static_cast<int>(messages.size()) - 1,
      [&](int i) {
        return m.store.MarkMessageRead(v.account().ID, messages[static_cast<size_t>(i)].ID);
      },
      [&](int i, int offset) { return drawMessageReader(v, area, messages, i, offset); },
      [&](const Key& k, int i) -> Result<bool> {
        // R answers the message at i, the one the reader is on now, which may differ from the
        // index it was opened with. A failed reply leaves through TRY.
        if (IsCharKey(k, 'r')) TRY(replyToMessage(v, m, area, messages[static_cast<size_t>(i)]));
        return false;
      });
}

}  // namespace quorvalis::bbs
