// The message list of one area and the message reader, with the body window
// that the netmail reader shares.
#include <algorithm>

#include "base/format.h"
#include "bbs/screens.h"
#include "kit/ansi/grid.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

const std::string fallbackMsgListRow =
    "\x1b[1;33m{NEWFLAG:-3} \x1b[0m{SUBJECT:-39} {FROM:-18} {DATE:16}";
const std::string fallbackMsgListRowSelected =
    "\x1b[47m\x1b[30m{NEWFLAG:-3} {SUBJECT:-39} {FROM:-18} {DATE:16}\x1b[0m";
const std::string fallbackMsgListColumns = std::string(4, ' ') + "Subject" + std::string(33, ' ') +
                                           "From" + std::string(27, ' ') + "Date\r\n" +
                                           std::string(79, '-');
const std::string fallbackMsgReadMeta =
    "\x1b[1;36mFrom:    \x1b[1;37m{FROM:-40}\x1b[1;36m Date: \x1b[1;37m{DATE}\r\n"
    "\x1b[1;36mTo:      \x1b[1;37m{TO:-40}\r\n"
    "\x1b[1;36mSubject: \x1b[1;37m{SUBJECT}\r\n"
    "\x1b[36m" +
    std::string(79, '-') + "\x1b[0m";

std::string ListHint(bool can_write) {
  return can_write ? "[Up/Down] Move   [Enter] Read   [P] Post   [Q] Back"
                   : "[Up/Down] Move   [Enter] Read   [Q] Back";
}
std::string EmptyHint(bool can_write) { return can_write ? "[P] Post   [Q] Back" : "[Q] Back"; }
std::string ReaderHint(bool can_write) {
  return can_write ? "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Back to list"
                   : "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [Q] Back to list";
}

int firstUnreadIndex(const std::vector<message::Message>& messages,
                     const std::unordered_set<std::int64_t>& read) {
  for (size_t i = 0; i < messages.size(); i++) {
    if (!read.contains(messages[i].ID)) return static_cast<int>(i);
  }
  return static_cast<int>(messages.size()) - 1;
}

}  // namespace

Result<int> drawBodyWindow(Terminal& t, const std::string& header, const std::string& meta,
                           const std::string& footer_template, std::string_view raw_body,
                           const std::string& hint, int offset) {
  std::string out = header + Reset + meta + "\r\n";
  int available = t.Height() - CountLF(header) - CountLF(meta) - CountLF(footer_template) - 3;
  if (available < 1) available = 1;

  std::string body(raw_body);
  bool grid_mode = ansi::IsPreformatted(body);
  ansi::Grid grid;
  std::vector<std::string> lines;
  int total = 0;
  if (grid_mode) {
    grid = ansi::ParseGrid(body, t.Width());
    total = grid.Height;
  } else {
    lines = ansi::WrapText(body, t.Width());
    total = static_cast<int>(lines.size());
  }
  int max_offset = std::max(total - available, 0);
  offset = std::clamp(offset, 0, max_offset);
  int end = std::min(total, offset + available);
  if (grid_mode) {
    if (end > offset) out += grid.EncodeRows(offset, end) + "\r\n";
  } else {
    // Bodies come from anywhere: a flowed line shows its control bytes as
    // placeholders (the grid's rows do the same for preformatted bodies).
    for (int i = offset; i < end; i++) {
      out += Reset + ansi::SanitizeLine(lines[static_cast<size_t>(i)]) + "\r\n";
    }
  }
  for (int i = 0; i < available - (end - offset); i++) out += "\r\n";
  std::string status =
      max_offset > 0 ? Sprintf("-- line %d-%d of %d --", offset + 1, end, total) : "";
  out += Reset + "\r\n" + ansi::Render(footer_template, {{"SCROLLSTATUS", status}, {"HINT", hint}});
  TRY(t.Print(out));
  return max_offset;
}

std::string renderMessageListHeader(Server& s, Terminal& t, const message::Area& area) {
  return renderScreenHeader(
      s, t, "msglist.ans", {{"BBSNAME", s.options().BBSName}, {"AREANAME", area.Name}},
      "\x1b[2J\x1b[H" + Reset + "\n" + Cyan() + ansi::SanitizeLine(area.Name) + Reset + "\n");
}

namespace {

ListTemplates MessageListTemplates(Server& s) {
  return loadListTemplates(s, "msglist", fallbackMsgListRow, fallbackMsgListRowSelected,
                           fallbackMsgListColumns);
}

Result<int> drawMessageListWith(Server& s, Terminal& t, const ListTemplates& tmpl,
                                const message::Area& area,
                                const std::vector<message::Message>& messages, int selected,
                                int offset, bool can_write,
                                const std::unordered_set<std::int64_t>& read) {
  ListScreen screen;
  screen.Header = renderMessageListHeader(s, t, area);
  screen.Columns = tmpl.Columns;
  screen.Rows = static_cast<int>(messages.size());
  screen.SelectedRow = selected;
  screen.RenderRow = [&](int i) {
    const auto& m = messages[static_cast<size_t>(i)];
    ansi::Vars vars = {{"SUBJECT", m.Subject},
                       {"FROM", m.FromName},
                       {"DATE", listDate(t, m.PostedAt)},
                       {"NEWFLAG", read.contains(m.ID) ? "" : "NEW"}};
    return ansi::Render(i == selected ? tmpl.Selected : tmpl.Row, vars);
  };
  screen.Hint = ListHint(can_write);
  return drawListScreen(t, screen, offset);
}

}  // namespace

Result<int> drawMessageList(Server& s, Terminal& t, const user::User& u, const message::Area& area,
                            const std::vector<message::Message>& messages, int selected, int offset,
                            bool can_write, const std::unordered_set<std::int64_t>& read) {
  (void)u;
  return drawMessageListWith(s, t, MessageListTemplates(s), area, messages, selected, offset,
                             can_write, read);
}

Error drawEmptyMessageList(Server& s, Terminal& t, const message::Area& area, bool can_write) {
  return t.Print(renderMessageListHeader(s, t, area) + Reset + "(no messages yet)\r\n\r\n" +
                 White() + EmptyHint(can_write) + Reset);
}

Error browseArea(Server& s, Terminal& t, user::User& u, const message::Area& area) {
  message::Store& store = *s.options().Messages;
  const ListTemplates tmpl = MessageListTemplates(s);
  int selected = -1;
  int offset = 0;
  for (;;) {
    auto messages = store.ListMessages(area.ID);
    if (!messages) return messages.error();
    auto read = store.ReadMessageIDs(u.ID, area.ID);
    if (!read) return read.error();
    bool can_write = area.CanWrite(u.SecurityLevel);

    if (messages->empty()) {
      TRY(drawEmptyMessageList(s, t, area, can_write));
      Key k = TRY(t.ReadKey());
      if (IsCharKey(k, 'p')) {
        TRY(attemptPostMessage(s, t, u, area, can_write));
      } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
        return {};
      }
      continue;
    }
    int last = static_cast<int>(messages->size()) - 1;
    if (selected == -1) {
      selected = firstUnreadIndex(*messages, *read);
      offset = selected;
    } else if (selected > last) {
      selected = last;
    }
    ListStep step = TRY(navigateList(
        t, selected, last,
        [&]() -> Error {
          offset = TRY(
              drawMessageListWith(s, t, tmpl, area, *messages, selected, offset, can_write, *read));
          return {};
        },
        [&](const Key& k) -> Result<ListStep> {
          if (k.Type == KeyEnter) {
            TRY(readMessage(s, t, u, area, *messages, selected));
            return ListStep::kReload;
          }
          if (IsCharKey(k, 'p')) {
            TRY(attemptPostMessage(s, t, u, area, can_write));
            return ListStep::kReload;
          }
          return ListStep::kStay;
        }));
    if (step == ListStep::kBack) return {};
  }
}

std::string renderMessageReaderHeader(Server& s, Terminal& t, const message::Area& area, int index,
                                      int total) {
  return renderScreenHeader(s, t, "msgread.ans",
                            {{"BBSNAME", s.options().BBSName},
                             {"AREANAME", area.Name},
                             {"MSGNUM", std::to_string(index + 1)},
                             {"MSGCOUNT", std::to_string(total)}},
                            Reset + "\n" + Cyan() + ansi::SanitizeLine(area.Name) + Reset + "\n");
}

Result<int> drawReader(Server& s, Terminal& t, const message::Area& area,
                       const std::vector<message::Message>& messages, int index, int offset,
                       const std::string& hint) {
  const message::Message& m = messages[static_cast<size_t>(index)];
  std::string body = message::StripSeenByAndPathForDisplay(m.Body);
  std::string header =
      renderMessageReaderHeader(s, t, area, index, static_cast<int>(messages.size()));
  ansi::Vars vars = {{"FROM", m.FromName},
                     {"TO", m.ToName},
                     {"SUBJECT", m.Subject},
                     {"DATE", readerDate(t, m.PostedAt)}};
  std::string meta = ansi::RenderLayout(
      loadOptionalScreen(s, "msgread-meta.ans", fallbackMsgReadMeta), vars, t.Width());
  std::string footer = loadOptionalScreen(s, "msgread-footer.ans", fallbackMsgReadFooter);
  return drawBodyWindow(t, header, meta, footer, body, hint, offset);
}

Result<int> drawMessageReader(Server& s, Terminal& t, const user::User& u,
                              const message::Area& area,
                              const std::vector<message::Message>& messages, int index,
                              int offset) {
  return drawReader(s, t, area, messages, index, offset,
                    ReaderHint(area.CanWrite(u.SecurityLevel)));
}

Error readMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                  const std::vector<message::Message>& messages, int index) {
  message::Store& store = *s.options().Messages;
  int offset = 0;
  int last = static_cast<int>(messages.size()) - 1;
  for (;;) {
    TRY(store.MarkMessageRead(u.ID, messages[static_cast<size_t>(index)].ID));
    int max_offset = TRY(drawMessageReader(s, t, u, area, messages, index, offset));
    offset = std::min(offset, max_offset);
    Key k = TRY(t.ReadKey());
    const ReaderKey r = applyReaderKey(k, index, offset, max_offset, last);
    if (r == ReaderKey::kQuit) return {};
    if (r == ReaderKey::kOther && IsCharKey(k, 'r')) {
      TRY(replyToMessage(s, t, u, area, messages[static_cast<size_t>(index)]));
    }
  }
}

}  // namespace quorvalis::bbs
