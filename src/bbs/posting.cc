// Posting and replying in a message area, and the sysop's new message area.
#include "base/format.h"
#include "base/strings.h"
#include "bbs/editor.h"
#include "bbs/screen_editor.h"
#include "bbs/message_screens.h"
#include "bbs/sysop.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

// The write-level refusal of posting and replying.
Error RefuseWrite(Visit& v) {
  // The pause follows the text, so the caller gets to read the refusal before the visit goes on.
  TRY(v.terminal().Print(kReset + "\n" + Red() + "You don't have permission to post here." + "\n"));
  return v.pauseForKey();
}

}  // namespace

// A board that supplies msgpost.ans gets it rendered at the terminal's width. If it does not load,
// the built-in heading is used, which first clears the screen and homes the cursor.
Error printPostMessageHeader(Visit& v, const message::Area& area) {
  Terminal& t = v.terminal();
  auto screen = v.board().LoadScreen("msgpost.ans");
  if (screen) {
    ansi::Vars vars = {{"BBSNAME", v.board().bbs_name}, {"AREANAME", area.Name}};
    return t.Print(ansi::RenderLayout(*screen, vars, t.Width()) + "\n");
  }
  return t.Print("\x1b[2J\x1b[H" + kReset + "\n" + Cyan() + "Post to " +
                 ansi::SanitizeLine(area.Name) + kReset + "\n");
}

// Makes the checks that postMessage leaves out, so a path that calls postMessage directly must
// make them itself. A caller who may not post at all gets an early, successful return; one who
// only lacks write access to this area sees the refusal.
Error attemptPostMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                         bool can_write) {
  if (!v.mayPost()) return {};
  if (!can_write) return RefuseWrite(v);
  return postMessage(v, m, area);
}

Error postMessage(Visit& v, const MessageScreens& m, const message::Area& area) {
  Terminal& t = v.terminal();
  TRY(printPostMessageHeader(v, area));
  TRY(t.Print(kReset + "\n" + "Subject: " + Yellow()));
  // A packet's subject field holds 71 bytes.
  std::string subject = TrimSpace(TRY(t.ReadLine(Masked::kNo, 71)));
  // The subject was trimmed, so one made of blanks cancels here too, before the editor opens.
  if (subject.empty()) return PrintCancelled(t);
  EditorResult edited =
      TRY(EditText(v, "Post to " + area.Name + ": " + subject, {}, m.max_editor_lines));
  if (!edited.saved) return t.Print(kReset + Red() + "Message aborted." + "\n");
  // Reached only with a subject and a saved text, so cancelling earlier leaves nothing in the
  // store.
  TRY(m.store.PostMessage(area.ID, v.account().ID, "All", subject, JoinLines(edited.lines)).err());
  return PrintDone(t, "Message posted.");
}

Error replyToMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                     const message::Message& original) {
  Terminal& t = v.terminal();
  if (!v.mayPost()) return {};
  // Unlike postMessage, this function checks the area's write level itself, against the caller's
  // current security level.
  if (!area.CanWrite(v.account().SecurityLevel)) return RefuseWrite(v);
  std::string subject = replySubject(original.Subject);
  TRY(printPostMessageHeader(v, area));
  TRY(t.Print(kReset + "\n" + Cyan() + "To: " + kReset + ansi::SanitizeLine(original.FromName) +
              "\n" + Cyan() + "Subject: " + kReset + ansi::SanitizeLine(subject) + "\n"));
  EditorResult edited =
      TRY(EditText(v, "Reply to " + original.FromName + ": " + subject,
                   quoteForReply(original.Body, original.FromName, original.ToName),
                   m.max_editor_lines));
  if (!edited.saved) return t.Print(kReset + Red() + "Reply aborted." + "\n");
  // The reply is addressed to the sender's name as the original holds it; the sanitized copies
  // above serve the display only.
  TRY(m.store
          .PostMessage(area.ID, v.account().ID, original.FromName, subject,
                       JoinLines(edited.lines))
          .err());
  return PrintDone(t, "Reply posted.");
}

Error sysopCreateArea(Visit& v, const MessageScreens& m) {
  return CreateAreaIn(v, m.store,
                      {"Minimum SL to read (0-255): ", "Minimum SL to post (0-255): ",
                       "message area", message::ErrTagTaken});
}

}  // namespace quorvalis::bbs
