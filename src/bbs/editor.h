// The numbered line editor every written text goes through (messages,
// replies, netmail), its commands, and the reply helpers: the "Re: "
// subject and the quoted original.
//
// Thread-safety: used by the caller-session thread only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbs/terminal.h"

namespace quorvalis::bbs {

enum EditorCommand {
  editorNone = 0,
  editorSave = 1,
  editorAbort = 2,
  editorList = 3,
  editorDelete = 4
};
std::pair<EditorCommand, std::string> parseEditorCommand(std::string_view line);
std::string replySubject(const std::string& subject);
std::vector<std::string> quoteForReply(std::string_view body, std::string_view from,
                                       std::string_view to);
struct EditorResult {
  std::vector<std::string> lines;
  bool saved = false;
};
// At most max_lines lines (initial ones beyond it are dropped): at the limit
// a text line is refused with a notice, commands still work.
Result<EditorResult> runLineEditor(Terminal& t, std::vector<std::string> initial, int max_lines);
Error printEditorHelp(Terminal& t);
Error printEditorListing(Terminal& t, const std::vector<std::string>& lines);
// The edited lines as one text with LF line ends.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace quorvalis::bbs
