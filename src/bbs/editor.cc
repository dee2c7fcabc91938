// Posting and replying in a message area, the numbered line editor shared
// with netmail, and the sysop's dialogue for a new message area.
#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/screens.h"
#include "kit/ansi/cp437.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"
#include "textfmt/textfmt.h"

namespace quorvalis::bbs {

std::pair<editorCommand, std::string> parseEditorCommand(std::string_view line) {
  std::string trimmed = TrimSpace(line);
  std::string upper = ToUpper(trimmed);
  if (upper == "/S") return {editorSave, ""};
  if (upper == "/A") return {editorAbort, ""};
  if (upper == "/L") return {editorList, ""};
  if (upper.starts_with("/D")) return {editorDelete, TrimSpace(trimmed.substr(2))};
  return {editorNone, ""};
}

std::string replySubject(const std::string& subject) {
  if (subject.size() >= 4 && EqualFold(subject.substr(0, 4), "re: ")) return subject;
  return "Re: " + subject;
}

std::vector<std::string> quoteForReply(std::string_view body, std::string_view from,
                                       std::string_view to) {
  std::vector<std::string> out;
  for (const auto& line : textfmt::QuoteLines(ansi::DecodeCP437(body), ansi::DecodeCP437(from),
                                              ansi::DecodeCP437(to))) {
    out.push_back(ansi::EncodeCP437Report(line).bytes);
  }
  out.emplace_back();
  return out;
}

Error printEditorHelp(Terminal& t) {
  return t.Print(Reset + "\n" + "Enter your message, one line at a time." + "\r\n" + Cyan() + "/S" +
                 Reset + " save & post   " + Cyan() + "/A" + Reset + " abort   " + Cyan() + "/L" +
                 Reset + " list what you've written   " + Cyan() + "/D <n>" + Reset +
                 " delete line n" + "\n");
}

Error printEditorListing(Terminal& t, const std::vector<std::string>& lines) {
  if (lines.empty()) return t.Print(Reset + "\n" + "(no lines yet)" + "\n");
  std::string out = Reset + "\r\n";
  for (size_t i = 0; i < lines.size(); i++) {
    out += Sprintf("%s%3d:%s %s", Cyan(), static_cast<int>(i + 1), Reset,
                   ansi::SanitizeLine(lines[i])) +
           "\r\n";
  }
  return t.Print(out);
}

Result<EditorResult> runLineEditor(Terminal& t, std::vector<std::string> initial, int max_lines) {
  const size_t max = static_cast<size_t>(std::max(max_lines, 1));
  TRY(printEditorHelp(t));
  std::vector<std::string> lines = std::move(initial);
  if (lines.size() > max) lines.resize(max);
  if (!lines.empty()) TRY(printEditorListing(t, lines));
  for (;;) {
    TRY(t.Print(Reset + Sprintf("%3d: ", static_cast<int>(lines.size() + 1)) + Yellow()));
    std::string line = TRY(t.ReadLine(Masked::kNo, static_cast<size_t>(t.Width())));
    auto [command, arg] = parseEditorCommand(line);
    switch (command) {
      case editorSave:
        if (!lines.empty()) return EditorResult{std::move(lines), true};
        TRY(t.Print(Reset + Red() + "Message is empty; nothing to save." + "\n"));
        break;
      case editorAbort:
        return EditorResult{};
      case editorList:
        TRY(printEditorListing(t, lines));
        break;
      case editorDelete: {
        auto n = ParseInt(arg);
        if (!n || *n < 1 || *n > static_cast<std::int64_t>(lines.size())) {
          TRY(t.Print(Reset + Red() + "No such line." + "\n"));
          break;
        }
        lines.erase(lines.begin() + (*n - 1));
        TRY(t.Print(Reset + Green() + Sprintf("Line %d deleted.", *n) + "\n"));
        break;
      }
      case editorNone:
        if (lines.size() >= max) {
          TRY(t.Print(Reset + Red() +
                      Sprintf("The message is at its limit of %d lines; save it with /S or make "
                              "room with /D.",
                              max) +
                      "\n"));
          break;
        }
        lines.push_back(std::move(line));
        break;
    }
  }
}

Error printPostMessageHeader(Server& s, Terminal& t, const message::Area& area) {
  auto screen = ansi::LoadScreen(PathJoin(s.options().ScreensDir, "msgpost.ans"));
  if (screen) {
    ansi::Vars vars = {{"BBSNAME", s.options().BBSName}, {"AREANAME", area.Name}};
    return t.Print(ansi::RenderLayout(*screen, vars, t.Width()) + "\n");
  }
  return t.Print("\x1b[2J\x1b[H" + Reset + "\n" + Cyan() + "Post to " +
                 ansi::SanitizeLine(area.Name) + Reset + "\n");
}

namespace {

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The write-level refusal of posting and replying.
Error refuseWrite(Server& s, Terminal& t) {
  TRY(t.Print(Reset + "\n" + Red() + "You don't have permission to post here." + "\n"));
  return s.pauseForKey(t);
}

}  // namespace

Error attemptPostMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                         bool can_write) {
  if (!s.mayPost(t, u)) return {};
  if (!can_write) return refuseWrite(s, t);
  return postMessage(s, t, u, area);
}

Error postMessage(Server& s, Terminal& t, user::User& u, const message::Area& area) {
  TRY(printPostMessageHeader(s, t, area));
  TRY(t.Print(Reset + "\n" + "Subject: " + Yellow()));
  // A packet's subject field holds 71 bytes.
  std::string subject = TrimSpace(TRY(t.ReadLine(Masked::kNo, 71)));
  if (subject.empty()) return t.Print(Reset + "Cancelled." + "\n");
  EditorResult edited = TRY(runLineEditor(t, {}, s.options().MaxEditorLines));
  if (!edited.saved) return t.Print(Reset + Red() + "Message aborted." + "\n");
  TRY(s.options()
          .Messages->PostMessage(area.ID, u.ID, "All", subject, JoinLines(edited.lines))
          .err());
  return t.Print(Reset + Green() + "Message posted." + "\n");
}

Error replyToMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                     const message::Message& m) {
  if (!s.mayPost(t, u)) return {};
  if (!area.CanWrite(u.SecurityLevel)) return refuseWrite(s, t);
  std::string subject = replySubject(m.Subject);
  TRY(printPostMessageHeader(s, t, area));
  TRY(t.Print(Reset + "\n" + Cyan() + "To: " + Reset + ansi::SanitizeLine(m.FromName) + "\n" +
              Cyan() + "Subject: " + Reset + ansi::SanitizeLine(subject) + "\n"));
  EditorResult edited = TRY(
      runLineEditor(t, quoteForReply(m.Body, m.FromName, m.ToName), s.options().MaxEditorLines));
  if (!edited.saved) return t.Print(Reset + Red() + "Reply aborted." + "\n");
  TRY(s.options()
          .Messages->PostMessage(area.ID, u.ID, m.FromName, subject, JoinLines(edited.lines))
          .err());
  return t.Print(Reset + Green() + "Reply posted." + "\n");
}

Result<std::optional<NewAreaAnswers>> askNewArea(Server& s, Terminal& t,
                                                 const std::string& first_level_prompt,
                                                 const std::string& second_level_prompt) {
  auto ask = [&](const std::string& prompt) -> Result<std::string> {
    if (Error err = t.Print(Reset + prompt + Yellow()); err.failed()) return err;
    return t.ReadLine();
  };
  auto stop = [&](const std::string& text) -> Result<std::optional<NewAreaAnswers>> {
    if (Error err = t.Print(text); err.failed()) return err;
    return std::optional<NewAreaAnswers>();
  };
  NewAreaAnswers a;
  a.tag = TrimSpace(TRY(ask("\nArea tag (short, no spaces): ")));
  if (a.tag.empty()) return stop(Reset + "Cancelled." + "\n");
  a.name = TrimSpace(TRY(ask("Area name: ")));
  if (a.name.empty()) return stop(Reset + "Cancelled." + "\n");
  a.description = TRY(ask("Description: "));
  a.network =
      TrimSpace(TRY(ask("Network (optional, e.g. fsxNet, FidoNet; blank for local-only): ")));
  a.first_level = TRY(s.promptSecurityLevel(t, first_level_prompt));
  if (a.first_level < 0) return stop(Reset + Red() + "Invalid security level." + "\n");
  a.second_level = TRY(s.promptSecurityLevel(t, second_level_prompt));
  if (a.second_level < 0) return stop(Reset + Red() + "Invalid security level." + "\n");
  return std::optional<NewAreaAnswers>(std::move(a));
}

Error sysopCreateArea(Server& s, Terminal& t, user::User& u) {
  auto answers =
      TRY(askNewArea(s, t, "Minimum SL to read (0-255): ", "Minimum SL to post (0-255): "));
  if (!answers) return {};
  const NewAreaAnswers& a = *answers;
  auto area = s.options().Messages->CreateArea(a.tag, a.name, a.description, a.network,
                                               a.first_level, a.second_level);
  if (!area) {
    if (Is(area.error(), message::ErrTagTaken)) {
      return t.Print(Reset + Red() + "That tag is already in use." + "\n");
    }
    return area.error();
  }
  s.Info("%s created message area %q (%s)", u.Username, a.name, a.tag);
  return t.Print(Reset + Green() + Sprintf("Area %q created.", a.name) + "\n");
}

}  // namespace quorvalis::bbs
