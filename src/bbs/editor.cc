/*
 * A line-at-a-time message editor with slash commands, and the helpers that prepare a reply for
 * it. replySubject and quoteForReply make the subject and the starting lines. runLineEditor owns
 * the lines while it runs, passes each typed line through parseEditorCommand, and gives them back
 * on save; an abort returns a default result. JoinLines turns lines into one text.
 */
#include "bbs/editor.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/visit.h"
#include "kit/ansi/cp437.h"
#include "kit/ansi/sanitize.h"
#include "textfmt/textfmt.h"

namespace quorvalis::bbs {

std::pair<EditorCommand, std::string> parseEditorCommand(std::string_view line) {
  std::string trimmed = TrimSpace(line);
  std::string upper = ToUpper(trimmed);
  if (upper == "/S") return {editorSave, ""};
  if (upper == "/A") return {editorAbort, ""};
  if (upper == "/L") return {editorList, ""};
  // A prefix match, so "/D3" and "/d 3" both give "3"; the other commands must be the whole line.
  // The argument is checked by the editor.
  if (upper.starts_with("/D")) return {editorDelete, TrimSpace(trimmed.substr(2))};
  return {editorNone, ""};
}

std::string replySubject(const std::string& subject) {
  // Replies to replies keep a single prefix, in whatever case it has: "RE: hi" stays as it is.
  if (subject.size() >= 4 && EqualFold(subject.substr(0, 4), "re: ")) return subject;
  return "Re: " + subject;
}

std::vector<std::string> quoteForReply(std::string_view body, std::string_view from,
                                       std::string_view to) {
  std::vector<std::string> out;
  // Quoting works on decoded text, so body and names are decoded from CP437 first and each line is
  // encoded again after.
  for (const auto& line : textfmt::QuoteLines(ansi::DecodeCP437(body), ansi::DecodeCP437(from),
                                              ansi::DecodeCP437(to))) {
    out.push_back(ansi::EncodeCP437Report(line).bytes);
  }
  out.emplace_back();
  return out;
}

Error printEditorHelp(Terminal& t) {
  return t.Print(kReset + "\n" + "Enter your message, one line at a time." + "\r\n" + Cyan() + "/S" +
                 kReset + " save & post   " + Cyan() + "/A" + kReset + " abort   " + Cyan() + "/L" +
                 kReset + " list what you've written   " + Cyan() + "/D <n>" + kReset +
                 " delete line n" + "\n");
}

Error printEditorListing(Terminal& t, const std::vector<std::string>& lines) {
  if (lines.empty()) return t.Print(kReset + "\n" + "(no lines yet)" + "\n");
  std::string out = kReset + "\r\n";
  for (size_t i = 0; i < lines.size(); i++) {
    // Quoted lines hold other people's text, so they are sanitized before they reach the terminal.
    out += Sprintf("%s%3d:%s %s", Cyan(), static_cast<int>(i + 1), kReset,
                   ansi::SanitizeLine(lines[i])) +
           "\r\n";
  }
  return t.Print(out);
}

Result<EditorResult> runLineEditor(Terminal& t, std::vector<std::string> initial, int max_lines) {
  // Raised to 1 first, since a negative limit would become a huge size_t.
  const size_t max = static_cast<size_t>(std::max(max_lines, 1));
  TRY(printEditorHelp(t));
  std::vector<std::string> lines = std::move(initial);
  if (lines.size() > max) lines.resize(max);
  if (!lines.empty()) TRY(printEditorListing(t, lines));
  for (;;) {
    TRY(t.Print(kReset + Sprintf("%3d: ", static_cast<int>(lines.size() + 1)) + Yellow()));
    std::string line = TRY(t.ReadLine(Masked::kNo, static_cast<size_t>(t.Width())));
    auto [command, arg] = parseEditorCommand(line);
    switch (command) {
      case editorSave:
        if (!lines.empty()) return EditorResult{std::move(lines), true};
        TRY(t.Print(kReset + Red() + "Message is empty; nothing to save." + "\n"));
        break;
      case editorAbort:
        return EditorResult{};
      case editorList:
        TRY(printEditorListing(t, lines));
        break;
      case editorDelete: {
        auto n = ParseInt(arg);
        if (!n || *n < 1 || *n > static_cast<std::int64_t>(lines.size())) {
          TRY(t.Print(kReset + Red() + "No such line." + "\n"));
          break;
        }
        lines.erase(lines.begin() + (*n - 1));
        TRY(PrintDone(t, Sprintf("Line %d deleted.", *n)));
        break;
      }
      case editorNone:
        // Checked for text alone, so that /S and /D still work at the limit.
        if (lines.size() >= max) {
          TRY(t.Print(kReset + Red() +
                      Sprintf("The message is at its limit of %d lines; save it with /S or make "
                              "room with /D.",
                              max) +
                      "\n"));
          break;
        }
        // Stored as typed; trimming served only to recognise commands, so indentation survives.
        lines.push_back(std::move(line));
        break;
    }
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    // Breaks go between lines and none at the end: "a" and "b" give "a\nb".
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quorvalis::bbs
