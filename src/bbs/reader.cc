// The message list of one area and the message reader.
#include <algorithm>

#include "base/format.h"
#include "bbs/message_screens.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

const std::string fallbackMsgReadMeta = MessageMetaTemplate("\x1b[1;36m", "\x1b[36m");

std::string ListHint(bool can_write) {
  return can_write ? "[Up/Down] Move   [Enter] Read   [P] Post   [Q] Back"
                   : "[Up/Down] Move   [Enter] Read   [Q] Back";
}
std::string EmptyHint(bool can_write) { return can_write ? "[P] Post   [Q] Back" : "[Q] Back"; }
std::string ReaderHint(bool can_write) {
  return can_write ? "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Back to list"
                   : "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [Q] Back to list";
}

ListTemplates MessageListTemplates(const Board& board) {
  return LoadListTemplates(board, "msglist", kFallbackListRow, kFallbackListRowSelected,
                           fallbackMsgListColumns);
}

Result<int> DrawMessageListWith(Visit& v, const ListTemplates& tmpl, const message::Area& area,
                                const std::vector<message::Message>& messages, int selected,
                                int offset, bool can_write,
                                const std::unordered_set<std::int64_t>& read) {
  Terminal& t = v.terminal();
  ListScreen screen;
  screen.header = renderMessageListHeader(v, area);
  screen.columns = tmpl.columns;
  screen.rows = static_cast<int>(messages.size());
  screen.selected_row = selected;
  screen.render_row = [&](int i) {
    const auto& m = messages[static_cast<size_t>(i)];
    ansi::Vars vars = {{"SUBJECT", m.Subject},
                       {"FROM", m.FromName},
                       {"DATE", ListDate(t, m.PostedAt)},
                       {"NEWFLAG", read.contains(m.ID) ? "" : "NEW"}};
    return ansi::Render(i == selected ? tmpl.selected : tmpl.row, vars);
  };
  screen.hint = ListHint(can_write);
  return DrawListScreen(t, screen, offset);
}

}  // namespace

std::string renderMessageListHeader(Visit& v, const message::Area& area) {
  return RenderAreaListHeader(v, "msglist.ans", area.Name);
}

Result<int> drawMessageList(Visit& v, const message::Area& area,
                            const std::vector<message::Message>& messages, int selected, int offset,
                            bool can_write, const std::unordered_set<std::int64_t>& read) {
  return DrawMessageListWith(v, MessageListTemplates(v.board()), area, messages, selected, offset,
                             can_write, read);
}

Error drawEmptyMessageList(Visit& v, const message::Area& area, bool can_write) {
  return v.terminal().Print(renderMessageListHeader(v, area) + kReset +
                            "(no messages yet)\r\n\r\n" + White() + EmptyHint(can_write) + kReset);
}

Error browseArea(Visit& v, const MessageScreens& m, const message::Area& area) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  const ListTemplates tmpl = MessageListTemplates(v.board());
  int selected = -1;
  int offset = 0;
  for (;;) {
    std::vector<message::Message> messages = TRY(m.store.ListMessages(area.ID));
    std::unordered_set<std::int64_t> read = TRY(m.store.ReadMessageIDs(u.ID, area.ID));
    bool can_write = area.CanWrite(u.SecurityLevel);

    const auto post = [&] { return attemptPostMessage(v, m, area, can_write); };
    if (messages.empty()) {
      TRY(drawEmptyMessageList(v, area, can_write));
      if (TRY(EmptyListKey(t, 'p', post))) return {};
      continue;
    }
    PlaceSelection(messages, read, selected, offset);
    ListStep step = TRY(NavigateList(
        t, selected, static_cast<int>(messages.size()) - 1,
        [&]() -> Error {
          offset = TRY(
              DrawMessageListWith(v, tmpl, area, messages, selected, offset, can_write, read));
          return {};
        },
        [&](const Key& k) -> Result<ListStep> {
          if (k.Type == KeyEnter) {
            TRY(readMessage(v, m, area, messages, selected));
            return ListStep::kReload;
          }
          if (IsCharKey(k, 'p')) {
            TRY(post());
            return ListStep::kReload;
          }
          return ListStep::kStay;
        }));
    if (step == ListStep::kBack) return {};
  }
}

std::string renderMessageReaderHeader(Visit& v, const message::Area& area, int index, int total) {
  return v.RenderScreenHeader("msgread.ans",
                              {{"BBSNAME", v.board().bbs_name},
                               {"AREANAME", area.Name},
                               {"MSGNUM", std::to_string(index + 1)},
                               {"MSGCOUNT", std::to_string(total)}},
                              AreaTitle(area.Name));
}

Result<int> drawReader(Visit& v, const message::Area& area,
                       const std::vector<message::Message>& messages, int index, int offset,
                       const std::string& hint) {
  const message::Message& m = messages[static_cast<size_t>(index)];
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

Result<int> drawMessageReader(Visit& v, const message::Area& area,
                              const std::vector<message::Message>& messages, int index,
                              int offset) {
  return drawReader(v, area, messages, index, offset,
                    ReaderHint(area.CanWrite(v.account().SecurityLevel)));
}

Error readMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                  const std::vector<message::Message>& messages, int index) {
  return RunReader(
      v.terminal(), index, static_cast<int>(messages.size()) - 1,
      [&](int i) {
        return m.store.MarkMessageRead(v.account().ID, messages[static_cast<size_t>(i)].ID);
      },
      [&](int i, int offset) { return drawMessageReader(v, area, messages, i, offset); },
      [&](const Key& k, int i) -> Result<bool> {
        if (IsCharKey(k, 'r')) TRY(replyToMessage(v, m, area, messages[static_cast<size_t>(i)]));
        return false;
      });
}

}  // namespace quorvalis::bbs
