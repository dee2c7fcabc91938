// The caller's private mailbox: the netmail list (with the sysop's
// undeliverable mail merged in), the reader, replies, composing to a local
// account or an FTN address, and deleting.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/screens.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

const std::string fallbackNetmailRow =
    "\x1b[1;33m{NEWFLAG:-3} \x1b[0m{SUBJECT:-39} {FROM:-18} {DATE:16}";
const std::string fallbackNetmailRowSelected =
    "\x1b[47m\x1b[30m{NEWFLAG:-3} {SUBJECT:-39} {FROM:-18} {DATE:16}\x1b[0m";
const std::string fallbackNetmailListColumns =
    std::string(4, ' ') + "Subject" + std::string(33, ' ') + "From" + std::string(27, ' ') +
    "Date\r\n" + std::string(79, '-');
const std::string fallbackNetmailReadMeta =
    "\x1b[1;35mFrom:    \x1b[1;37m{FROM:-40}\x1b[1;35m Date: \x1b[1;37m{DATE}\r\n"
    "\x1b[1;35mTo:      \x1b[1;37m{TO:-40}\r\n"
    "\x1b[1;35mSubject: \x1b[1;37m{SUBJECT}\r\n"
    "\x1b[35m" +
    std::string(79, '-') + "\x1b[0m";
const std::string kNetmailListHint =
    "[Up/Down] Move   [Enter] Read   [C] Compose   [D] Delete   [Q] Back";
const std::string kNetmailReaderHint =
    "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [D] Delete  [Q] Back to list";

std::string Magenta() { return ansi::FG(5, true); }

std::string renderNetmailListHeader(Server& s, Terminal& t, const user::User& u) {
  return renderScreenHeader(s, t, "netmail.ans",
                            {{"BBSNAME", s.options().BBSName}, {"USERNAME", u.Username}},
                            "\x1b[2J\x1b[H" + Reset + "\n" + Magenta() + "Netmail" + Reset + "\n");
}

std::string renderNetmailReaderHeader(Server& s, Terminal& t, int index, int total) {
  return renderScreenHeader(s, t, "netread.ans",
                            {{"BBSNAME", s.options().BBSName},
                             {"MSGNUM", std::to_string(index + 1)},
                             {"MSGCOUNT", std::to_string(total)}},
                            Reset + "\n" + Magenta() + "Netmail" + Reset + "\n");
}

Result<int> drawNetmailReader(Server& s, Terminal& t, const std::vector<netmail::Message>& messages,
                              int index, int offset) {
  const netmail::Message& m = messages[static_cast<size_t>(index)];
  std::string to = m.ToAddress.empty() ? m.ToName : Sprintf("%s (%s)", m.ToName, m.ToAddress);
  ansi::Vars vars = {{"FROM", m.FromName},
                     {"TO", to},
                     {"SUBJECT", m.Subject},
                     {"DATE", readerDate(t, m.PostedAt)}};
  std::string header = renderNetmailReaderHeader(s, t, index, static_cast<int>(messages.size()));
  std::string meta = ansi::RenderLayout(
      loadOptionalScreen(s, "netread-meta.ans", fallbackNetmailReadMeta), vars, t.Width());
  std::string footer = loadOptionalScreen(s, "netread-footer.ans", fallbackMsgReadFooter);
  return drawBodyWindow(t, header, meta, footer, m.Body, kNetmailReaderHint, offset);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> Ask(Terminal& t, const std::string& prompt) {
  if (Error err = t.Print(prompt + Yellow()); err.failed()) return err;
  auto line = t.ReadLine();
  if (!line) return line.error();
  return TrimSpace(*line);
}

// Whether the account behind a local sender is the sysop.
Result<bool> FromSysop(Server& s, const netmail::Message& m) {
  if (!m.FromUserID) return false;
  auto sender = s.options().Users->ByID(*m.FromUserID);
  if (!sender) {
    if (Is(sender.error(), user::ErrNotFound)) return false;
    return sender.error();
  }
  return sender->SecurityLevel >= user::SLSysop;
}

}  // namespace

std::vector<netmail::Message> mergeNetmailByPostedAt(std::vector<netmail::Message> a,
                                                     std::vector<netmail::Message> b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  std::stable_sort(a.begin(), a.end(), [](const netmail::Message& x, const netmail::Message& y) {
    return x.PostedAt > y.PostedAt;
  });
  return a;
}

Error drawEmptyNetmailList(Server& s, Terminal& t, const user::User& u) {
  return t.Print(renderNetmailListHeader(s, t, u) + Reset + "(no netmail yet)\r\n\r\n" + White() +
                 "[C] Compose   [Q] Back" + Reset);
}

namespace {

ListTemplates NetmailListTemplates(Server& s) {
  return loadListTemplates(s, "netmail", fallbackNetmailRow, fallbackNetmailRowSelected,
                           fallbackNetmailListColumns);
}

Error drawNetmailListWith(Server& s, Terminal& t, const ListTemplates& tmpl, const user::User& u,
                          const std::vector<netmail::Message>& messages, int selected) {
  ListScreen screen;
  screen.Header = renderNetmailListHeader(s, t, u);
  screen.Columns = tmpl.Columns;
  screen.Rows = static_cast<int>(messages.size());
  screen.SelectedRow = selected;
  screen.Scroll = ListScroll::kSelectionAtBottom;
  screen.RenderRow = [&](int i) {
    const auto& m = messages[static_cast<size_t>(i)];
    ansi::Vars vars = {{"SUBJECT", m.Subject},
                       {"FROM", m.FromName},
                       {"DATE", listDate(t, m.PostedAt)},
                       {"NEWFLAG", m.IsRead() ? "" : "NEW"}};
    return ansi::Render(i == selected ? tmpl.Selected : tmpl.Row, vars);
  };
  screen.Hint = kNetmailListHint;
  return drawListScreen(t, screen, 0).err();
}

}  // namespace

Error drawNetmailList(Server& s, Terminal& t, const user::User& u,
                      const std::vector<netmail::Message>& messages, int selected) {
  return drawNetmailListWith(s, t, NetmailListTemplates(s), u, messages, selected);
}

Error showNetmail(Server& s, Terminal& t, user::User& u) {
  netmail::Store& store = *s.options().Netmail;
  const ListTemplates tmpl = NetmailListTemplates(s);
  int selected = 0;
  for (;;) {
    auto inbox = store.Inbox(u.ID);
    if (!inbox) return inbox.error();
    std::vector<netmail::Message> messages = std::move(*inbox);
    if (u.SecurityLevel >= user::SLSysop) {
      auto unresolved = store.UnresolvedInbox(unresolvedNetmailLimit);
      if (!unresolved) return unresolved.error();
      messages = mergeNetmailByPostedAt(std::move(messages), std::move(*unresolved));
    }
    if (messages.empty()) {
      TRY(drawEmptyNetmailList(s, t, u));
      Key k = TRY(t.ReadKey());
      if (IsCharKey(k, 'c')) {
        TRY(composeNetmail(s, t, u));
      } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
        return {};
      }
      continue;
    }
    int last = static_cast<int>(messages.size()) - 1;
    selected = std::min(selected, last);
    ListStep step = TRY(navigateList(
        t, selected, last, [&] { return drawNetmailListWith(s, t, tmpl, u, messages, selected); },
        [&](const Key& k) -> Result<ListStep> {
          if (k.Type == KeyEnter) {
            TRY(readNetmail(s, t, u, messages, selected));
          } else if (IsCharKey(k, 'c')) {
            TRY(composeNetmail(s, t, u));
          } else if (IsCharKey(k, 'd')) {
            TRY(confirmDeleteNetmail(s, t, messages[static_cast<size_t>(selected)]).err());
          } else {
            return ListStep::kStay;
          }
          return ListStep::kReload;
        }));
    if (step == ListStep::kBack) return {};
  }
}

Error readNetmail(Server& s, Terminal& t, user::User& u, std::vector<netmail::Message>& messages,
                  int index) {
  netmail::Store& store = *s.options().Netmail;
  int offset = 0;
  int last = static_cast<int>(messages.size()) - 1;
  for (;;) {
    TRY(store.MarkRead(messages[static_cast<size_t>(index)].ID));
    int max_offset = TRY(drawNetmailReader(s, t, messages, index, offset));
    offset = std::min(offset, max_offset);
    Key k = TRY(t.ReadKey());
    const ReaderKey r = applyReaderKey(k, index, offset, max_offset, last);
    if (r == ReaderKey::kQuit) return {};
    if (r != ReaderKey::kOther) continue;
    if (IsCharKey(k, 'r')) {
      TRY(replyToNetmail(s, t, u, messages[static_cast<size_t>(index)]));
    } else if (IsCharKey(k, 'd')) {
      if (TRY(confirmDeleteNetmail(s, t, messages[static_cast<size_t>(index)]))) return {};
    }
  }
}

Result<bool> confirmDeleteNetmail(Server& s, Terminal& t, const netmail::Message& m) {
  std::string answer =
      ToLower(TRY(Ask(t, Reset + "\r\n" + Red() + Sprintf("Delete %q? [y/N]: ", m.Subject))));
  if (answer != "y" && answer != "yes") return false;
  TRY(s.options().Netmail->Delete(m.ID));
  return true;
}

Error replyToNetmail(Server& s, Terminal& t, user::User& u, const netmail::Message& m) {
  if (!u.Validated && !TRY(FromSysop(s, m)) && !s.mayPost(t, u)) return {};
  std::string subject = replySubject(m.Subject);
  TRY(t.Print("\x1b[2J\x1b[H" + Reset + "\n" + Magenta() + "Reply to Netmail" + Reset + Reset +
              "\n" + Cyan() + "To: " + Reset + ansi::SanitizeLine(m.FromName) + "\n" + Cyan() +
              "Subject: " + Reset + ansi::SanitizeLine(subject) + "\n"));
  EditorResult edited = TRY(
      runLineEditor(t, quoteForReply(m.Body, m.FromName, m.ToName), s.options().MaxEditorLines));
  if (!edited.saved) return t.Print(Reset + Red() + "Reply aborted." + "\n");
  std::int64_t to_id = m.FromUserID ? *m.FromUserID : 0;
  std::string to_address = m.FromUserID ? "" : m.FromAddress;
  TRY(s.options()
          .Netmail
          ->Send(u.ID, s.options().FTNAddress, to_id, m.FromName, to_address, subject,
                 Joined(edited.lines), false)
          .err());
  return t.Print(Reset + Green() + "Reply sent." + "\n");
}

Error composeNetmail(Server& s, Terminal& t, user::User& u) {
  TRY(t.Print("\x1b[2J\x1b[H" + Reset + "\n" + Magenta() + "Compose Netmail" + Reset));
  std::string to = TRY(Ask(t, Reset + "\n" + "To (username or FTN address zone:net/node.point): "));
  if (to.empty()) return t.Print(Reset + "Cancelled." + "\n");

  auto found = s.options().Users->ByUsername(to);
  if (!found && !Is(found.error(), user::ErrNotFound)) return found.error();
  if (!u.Validated) {
    bool to_sysop = found && found->SecurityLevel >= user::SLSysop;
    if (!to_sysop && !s.mayPost(t, u)) return {};
  }
  std::int64_t to_id = 0;
  std::string to_name;
  std::string to_address;
  bool crash = false;
  if (found) {
    to_id = found->ID;
    to_name = found->Username;
  } else {
    if (!netmail::IsFTNAddress(to)) {
      return t.Print(Reset + Red() +
                     Sprintf("No such local user, and %q doesn't look like an FTN address "
                             "(zone:net/node.point).",
                             to) +
                     "\n");
    }
    to_name = TRY(Ask(t, Reset + "Recipient name: "));
    if (to_name.empty()) to_name = to;
    std::string answer =
        ToLower(TRY(Ask(t, Reset + "Crash priority (immediate delivery)? [y/N]: ")));
    crash = answer == "y" || answer == "yes";
    to_address = to;
  }
  std::string subject = TRY(Ask(t, Reset + "Subject: "));
  if (subject.empty()) return t.Print(Reset + "Cancelled." + "\n");
  EditorResult edited = TRY(runLineEditor(t, {}, s.options().MaxEditorLines));
  if (!edited.saved) return t.Print(Reset + Red() + "Message aborted." + "\n");
  TRY(s.options()
          .Netmail
          ->Send(u.ID, s.options().FTNAddress, to_id, to_name, to_address, subject,
                 Joined(edited.lines), crash)
          .err());
  if (found) return t.Print(Reset + Green() + "Netmail sent." + "\n");
  return t.Print(Reset + Yellow() +
                 Sprintf("Netmail queued for %s at %s -- no BinkP mailer is configured yet, so it "
                         "will be delivered once one is set up.",
                         to_name, to_address) +
                 "\n");
}

}  // namespace quorvalis::bbs
