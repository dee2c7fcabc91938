// The caller's private mailbox: the netmail list (with the sysop's
// undeliverable mail merged in), the reader, replies, composing to a local
// account or an FTN address, and deleting.
#include "bbs/netmail_screens.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/editor.h"
#include "bbs/list.h"
#include "bbs/screen_editor.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

// The message list's heading; the message reader's meta block in magenta.
const std::string& fallbackNetmailListColumns = fallbackMsgListColumns;
// Goes to DrawReaderScreen with the name netread, beside the FROM, TO, SUBJECT and DATE values
// that drawNetmailReader fills in.
const std::string fallbackNetmailReadMeta = MessageMetaTemplate("\x1b[1;35m", "\x1b[35m");
// Enter, C and D are handled in showNetmail's key callback; moving and leaving are left to
// NavigateList. Keep the text in step with both.
const std::string kNetmailListHint =
    "[Up/Down] Move   [Enter] Read   [C] Compose   [D] Delete   [Q] Back";
// R and D are handled in readNetmail's key callback, the other keys by RunReader.
const std::string kNetmailReaderHint =
    "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [D] Delete  [Q] Back to list";

std::string Magenta() { return ansi::FG(5, true); }

// The built-in header text starts by clearing the screen and homing the cursor, which the reader's
// header below doesn't do.
std::string renderNetmailListHeader(Visit& v) {
  return v.RenderScreenHeader(
      "netmail.ans", {{"BBSNAME", v.board().bbs_name}, {"USERNAME", v.account().Username}},
      "\x1b[2J\x1b[H" + kReset + "\n" + Magenta() + "Netmail" + kReset + "\n");
}

// The index counts from zero but is shown from one: index 0 of 3 messages gives MSGNUM 1 and
// MSGCOUNT 3.
std::string renderNetmailReaderHeader(Visit& v, int index, int total) {
  return v.RenderScreenHeader("netread.ans",
                              {{"BBSNAME", v.board().bbs_name},
                               {"MSGNUM", std::to_string(index + 1)},
                               {"MSGCOUNT", std::to_string(total)}},
                              kReset + "\n" + Magenta() + "Netmail" + kReset + "\n");
}

// Index must lie within messages, as it is used without a check. The returned number comes from
// DrawReaderScreen and goes back to RunReader through readNetmail's draw callback.
Result<int> drawNetmailReader(Visit& v, const std::vector<netmail::Message>& messages, int index,
                              int offset) {
  const netmail::Message& m = messages[static_cast<size_t>(index)];
  // Mail to a local account has no address and shows the name alone; otherwise the line reads like
  // "Ann (1:2/3.4)".
  std::string to = m.ToAddress.empty() ? m.ToName : Sprintf("%s (%s)", m.ToName, m.ToAddress);
  return DrawReaderScreen(v,
                          {renderNetmailReaderHeader(v, index, static_cast<int>(messages.size())),
                           "netread",
                           fallbackNetmailReadMeta,
                           {{"FROM", m.FromName},
                            {"TO", to},
                            {"SUBJECT", m.Subject},
                            {"DATE", ReaderDate(v.terminal(), m.PostedAt)}},
                           m.Body,
                           kNetmailReaderHint},
                          offset);
}

// The answer at a prompt, trimmed.
Result<std::string> Ask(Terminal& t, const std::string& prompt) {
  // Trimming makes an answer of blanks count as empty, which composeNetmail takes as a cancel or
  // as a wish for the default.
  return TrimSpace(TRY(Prompt(t, prompt)));
}

// Whether the account behind a local sender is the sysop.
Result<bool> FromSysop(const NetmailScreens& n, const netmail::Message& m) {
  // Without a user id there is no local account behind the sender, so the name alone can't make
  // anyone the sysop.
  if (!m.FromUserID) return false;
  auto sender = n.users.ByID(*m.FromUserID);
  if (!sender) {
    // An account that no longer exists is an ordinary sender, not a failure; other store errors go
    // up to the caller.
    if (Is(sender.error(), user::ErrNotFound)) return false;
    return sender.error();
  }
  return sender->SecurityLevel >= user::SLSysop;
}

}  // namespace

std::vector<netmail::Message> mergeNetmailByPostedAt(std::vector<netmail::Message> a,
                                                     std::vector<netmail::Message> b) {
  // With one list empty the other is returned as it came, without sorting, so its order is the
  // store's own.
  if (a.empty()) return b;
  if (b.empty()) return a;
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  // Newest first. The sort is stable, so at equal times the mail of a stays ahead of that of b: a
  // with times 5, 3 and b with 4, 3 give 5, 4, 3 from a, 3 from b.
  std::stable_sort(a.begin(), a.end(), [](const netmail::Message& x, const netmail::Message& y) {
    return x.PostedAt > y.PostedAt;
  });
  return a;
}

Error drawEmptyNetmailList(Visit& v) {
  return v.terminal().Print(renderNetmailListHeader(v) + kReset + "(no netmail yet)\r\n\r\n" +
                            White() + "[C] Compose   [Q] Back" + kReset);
}

namespace {

ListTemplates NetmailListTemplates(const Board& board) {
  return LoadListTemplates(board, "netmail", kFallbackListRow, kFallbackListRowSelected,
                           fallbackNetmailListColumns);
}

// Takes the templates ready loaded, so that showNetmail can redraw on each key without loading
// them again.
Error DrawNetmailListWith(Visit& v, const ListTemplates& tmpl,
                          const std::vector<netmail::Message>& messages, int selected) {
  Terminal& t = v.terminal();
  ListScreen screen =
      ItemListScreen(renderNetmailListHeader(v), tmpl, messages, selected, kNetmailListHint,
                     [&](const netmail::Message& m) -> ansi::Vars {
                       return {{"SUBJECT", m.Subject},
                               {"FROM", m.FromName},
                               {"DATE", ListDate(t, m.PostedAt)},
                               {"NEWFLAG", m.IsRead() ? "" : "NEW"}};
                     });
  screen.scroll = ListScroll::kSelectionAtBottom;
  return DrawListScreen(t, screen, 0).err();
}

}  // namespace

// Loads the templates on each call, for a caller that draws the list just once.
Error drawNetmailList(Visit& v, const std::vector<netmail::Message>& messages, int selected) {
  return DrawNetmailListWith(v, NetmailListTemplates(v.board()), messages, selected);
}

// Each pass of the loop reads the mailbox anew, so that deleted, newly read and newly sent mail
// shows. Within a pass NavigateList handles the keys on that one snapshot, until a callback asks
// for a reload or the caller goes back.
Error showNetmail(Visit& v, const NetmailScreens& n) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  const ListTemplates tmpl = NetmailListTemplates(v.board());
  int selected = 0;
  for (;;) {
    std::vector<netmail::Message> messages = TRY(n.store.Inbox(u.ID));
    // Undeliverable mail is fetched for a sysop only, with a limit of 50, and sorted in among the
    // sysop's own.
    if (u.SecurityLevel >= user::SLSysop) {
      messages = mergeNetmailByPostedAt(std::move(messages),
                                        TRY(n.store.UnresolvedInbox(unresolvedNetmailLimit)));
    }
    const auto compose = [&] { return composeNetmail(v, n); };
    if (messages.empty()) {
      TRY(drawEmptyNetmailList(v));
      // A true result leaves the mailbox. Otherwise the mailbox is read again, since the caller
      // may just have written mail to himself.
      if (TRY(EmptyListKey(t, 'c', compose))) return {};
      continue;
    }
    int last = static_cast<int>(messages.size()) - 1;
    // The list may have shrunk since the last pass: with row 4 selected and four messages left,
    // last is 3 and the selection moves to 3. The empty list was dealt with above, so last is at
    // least 0.
    selected = std::min(selected, last);
    ListStep step = TRY(NavigateList(
        t, selected, last, [&] { return DrawNetmailListWith(v, tmpl, messages, selected); },
        [&](const Key& k) -> Result<ListStep> {
          if (k.Type == KeyEnter) {
            // The reader gets the index by value, so after paging there the caller comes back to
            // the row he opened.
            TRY(readNetmail(v, n, messages, selected));
          } else if (IsCharKey(k, 'c')) {
            TRY(compose());
          } else if (IsCharKey(k, 'd')) {
            // Just the error matters here; the list is reloaded whether the caller confirmed or
            // declined.
            TRY(confirmDeleteNetmail(v, n, messages[static_cast<size_t>(selected)]).err());
          } else {
            // A key without a meaning here keeps the snapshot and costs no store call.
            return ListStep::kStay;
          }
          return ListStep::kReload;
        }));
    if (step == ListStep::kBack) return {};
  }
}

// RunReader drives the reader through three callbacks: mark message i read, draw it at an offset,
// and handle a key it doesn't know itself.
Error readNetmail(Visit& v, const NetmailScreens& n, std::vector<netmail::Message>& messages,
                  int index) {
  return RunReader(
      v.terminal(), index, static_cast<int>(messages.size()) - 1,
      [&](int i) { return n.store.MarkRead(messages[static_cast<size_t>(i)].ID); },
      [&](int i, int offset) { return drawNetmailReader(v, messages, i, offset); },
      [&](const Key& k, int i) -> Result<bool> {
        const netmail::Message& m = messages[static_cast<size_t>(i)];
        if (IsCharKey(k, 'r')) TRY(replyToNetmail(v, n, m));
        // True is returned only once the mail is gone. The vector still holds the deleted message;
        // showNetmail replaces it with a fresh one on its next pass.
        if (IsCharKey(k, 'd')) return confirmDeleteNetmail(v, n, m);
        return false;
      });
}

// Returns whether the mail was deleted; a declined prompt is false, not an error.
Result<bool> confirmDeleteNetmail(Visit& v, const NetmailScreens& n, const netmail::Message& m) {
  std::string answer =
      ToLower(TRY(Ask(v.terminal(), "\r\n" + Red() + Sprintf("Delete %q? [y/N]: ", m.Subject))));
  // Anything but y or yes keeps the mail, a bare Enter too. Case and outer blanks don't count, so
  // " YES " deletes.
  if (answer != "y" && answer != "yes") return false;
  TRY(n.store.Delete(m.ID));
  return true;
}

Error replyToNetmail(Visit& v, const NetmailScreens& n, const netmail::Message& m) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  // The order matters: a validated caller costs no lookup, an unvalidated one may still answer the
  // sysop, and mayPost is asked last, for the remaining cases.
  if (!u.Validated && !TRY(FromSysop(n, m)) && !v.mayPost()) return {};
  std::string subject = replySubject(m.Subject);
  // Name and subject were written by the sender and go into a raw Print, so both pass through
  // SanitizeLine first.
  TRY(t.Print("\x1b[2J\x1b[H" + kReset + "\n" + Magenta() + "Reply to Netmail" + kReset + kReset +
              "\n" + Cyan() + "To: " + kReset + ansi::SanitizeLine(m.FromName) + "\n" + Cyan() +
              "Subject: " + kReset + ansi::SanitizeLine(subject) + "\n"));
  EditorResult edited = TRY(EditText(v, "Netmail reply to " + m.FromName + ": " + subject,
                                     quoteForReply(m.Body, m.FromName, m.ToName),
                                     n.max_editor_lines));
  if (!edited.saved) return t.Print(kReset + Red() + "Reply aborted." + "\n");
  // A local sender is reached by id with an empty address; a sender without an account gets id 0
  // and the address the mail came from.
  std::int64_t to_id = m.FromUserID ? *m.FromUserID : 0;
  std::string to_address = m.FromUserID ? "" : m.FromAddress;
  // The reply keeps what it answers, which goes out as its REPLY kludge.
  TRY(n.store
          .Send(u.ID, n.ftn_address, to_id, m.FromName, to_address, subject,
                JoinLines(edited.lines), false, netmail::AnsweredMsgID(m))
          .err());
  return PrintDone(t, "Reply sent.");
}

Error composeNetmail(Visit& v, const NetmailScreens& n) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  TRY(t.Print("\x1b[2J\x1b[H" + kReset + "\n" + Magenta() + "Compose Netmail" + kReset));
  std::string to =
      TRY(Ask(t, "\n" + std::string("To (username or FTN address zone:net/node.point): ")));
  if (to.empty()) return PrintCancelled(t);

  // The local name is tried first, so an account whose name looks like an FTN address wins over
  // that address.
  auto found = n.users.ByUsername(to);
  if (!found && !Is(found.error(), user::ErrNotFound)) return found.error();
  // As with replies, an unvalidated caller may write to the sysop. Every other recipient needs
  // mayPost, even a name that turns out to be neither account nor address.
  if (!u.Validated) {
    bool to_sysop = found && found->SecurityLevel >= user::SLSysop;
    if (!to_sysop && !v.mayPost()) return {};
  }
  std::int64_t to_id = 0;
  std::string to_name;
  std::string to_address;
  bool crash = false;
  if (found) {
    to_id = found->ID;
    to_name = found->Username;
  } else {
    // Checked before the further prompts, so that a mistyped name ends here and not after the text
    // is written.
    if (!netmail::IsFTNAddress(to)) {
      return t.Print(kReset + Red() +
                     Sprintf("No such local user, and %q doesn't look like an FTN address "
                             "(zone:net/node.point).",
                             to) +
                     "\n");
    }
    to_name = TRY(Ask(t, "Recipient name: "));
    // The address stands in for a missing name, so to_name is not empty in the prompts and the
    // stored mail.
    if (to_name.empty()) to_name = to;
    // Asked for FTN recipients only; mail to a local account keeps crash false.
    std::string answer = ToLower(TRY(Ask(t, "Crash priority (immediate delivery)? [y/N]: ")));
    crash = answer == "y" || answer == "yes";
    to_address = to;
  }
  std::string subject = TRY(Ask(t, "Subject: "));
  if (subject.empty()) return PrintCancelled(t);
  EditorResult edited =
      TRY(EditText(v, "Netmail to " + to_name + ": " + subject, {}, n.max_editor_lines));
  if (!edited.saved) return t.Print(kReset + Red() + "Message aborted." + "\n");
  // Either to_id or to_address names the recipient: the local branch leaves the address empty, the
  // FTN branch leaves the id at 0.
  TRY(n.store
          .Send(u.ID, n.ftn_address, to_id, to_name, to_address, subject, JoinLines(edited.lines),
                crash)
          .err());
  if (found) return PrintDone(t, "Netmail sent.");
  return t.Print(kReset + Yellow() +
                 Sprintf("Netmail queued for %s at %s -- no BinkP mailer is configured yet, so it "
                         "will be delivered once one is set up.",
                         to_name, to_address) +
                 "\n");
}

}  // namespace quorvalis::bbs
