// The caller's browsing screens for the message base, netmail and the file
// library: the area lightbars, the message list and reader, posting and the line editor, the
// netmail mailbox, the new scan, "to me" and the login summary.
//
// Every screen is composed as one text and sent with one Print, sized to the
// caller's terminal; there is no cursor addressing, each redraw scrolls the
// previous one away. Store calls are single short statements; nothing is
// held while a key is awaited.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bbs/list.h"
#include "bbs/server.h"
#include "kit/zmodem/zmodem.h"

namespace quorvalis::bbs {

// --- Shared pieces ---

// A screen file with its leading clear-screen run removed, or the fallback.
std::string loadOptionalScreen(Server& s, const std::string& name, const std::string& fallback);
// A header screen file rendered, laid out and ending with a line break; the
// fallback as it is when the file cannot be read.
std::string renderScreenHeader(Server& s, Terminal& t, const std::string& name,
                               const ansi::Vars& vars, const std::string& fallback);
int CountLF(std::string_view text);
// The window rule of the lightbars and lists: the offset that keeps the
// selection visible.
int listScrollOffset(int selected, int offset, int available, int n);
// "2024-03-01 14:05" and "2024-03-01 14:05 CET" in the caller's zone.
std::string listDate(Terminal& t, std::chrono::system_clock::time_point at);
std::string readerDate(Terminal& t, std::chrono::system_clock::time_point at);
bool IsCharKey(const Key& k, char lower);

// --- Area lightbar ---
std::pair<std::vector<areaDisplayRow>, int> buildAreaDisplayRows(
    const std::vector<message::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width);
Result<int> drawAreaLightbar(Server& s, Terminal& t, const user::User& u,
                             const std::vector<message::AreaWithStats>& areas, int selected,
                             int offset);
Error showAreas(Server& s, Terminal& t, user::User& u);

// --- Message list and reader ---
inline const std::string fallbackMsgReadFooter =
    "\x1b[1;37m{SCROLLSTATUS}\x1b[0m\r\n\x1b[1;37m{HINT}\x1b[0m";

// The body window shared by every reader: header, meta block, body lines,
// padding and footer, printed at once; returns the largest useful offset.
Result<int> drawBodyWindow(Terminal& t, const std::string& header, const std::string& meta,
                           const std::string& footer_template, std::string_view body,
                           const std::string& hint, int offset);
Error browseArea(Server& s, Terminal& t, user::User& u, const message::Area& area);
std::string renderMessageListHeader(Server& s, Terminal& t, const message::Area& area);
Result<int> drawMessageList(Server& s, Terminal& t, const user::User& u, const message::Area& area,
                            const std::vector<message::Message>& messages, int selected, int offset,
                            bool can_write, const std::unordered_set<std::int64_t>& read);
Error drawEmptyMessageList(Server& s, Terminal& t, const message::Area& area, bool can_write);
Result<int> drawMessageReader(Server& s, Terminal& t, const user::User& u,
                              const message::Area& area,
                              const std::vector<message::Message>& messages, int index, int offset);
Error readMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                  const std::vector<message::Message>& messages, int index);
std::string renderMessageReaderHeader(Server& s, Terminal& t, const message::Area& area, int index,
                                      int total);
Result<int> drawReader(Server& s, Terminal& t, const message::Area& area,
                       const std::vector<message::Message>& messages, int index, int offset,
                       const std::string& hint);

// --- Posting and the line editor ---
enum editorCommand {
  editorNone = 0,
  editorSave = 1,
  editorAbort = 2,
  editorList = 3,
  editorDelete = 4
};
std::pair<editorCommand, std::string> parseEditorCommand(std::string_view line);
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
Error printPostMessageHeader(Server& s, Terminal& t, const message::Area& area);
Error attemptPostMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                         bool can_write);
Error postMessage(Server& s, Terminal& t, user::User& u, const message::Area& area);
Error replyToMessage(Server& s, Terminal& t, user::User& u, const message::Area& area,
                     const message::Message& m);
// The sysop's area-creation dialogue, shared by message and file areas: the
// answers, or none when the sysop cancelled or gave an invalid level (the
// notice already shown).
struct NewAreaAnswers {
  std::string tag, name, description, network;
  int first_level = 0;   // read / download
  int second_level = 0;  // post / upload
};
Result<std::optional<NewAreaAnswers>> askNewArea(Server& s, Terminal& t,
                                                 const std::string& first_level_prompt,
                                                 const std::string& second_level_prompt);
Error sysopCreateArea(Server& s, Terminal& t, user::User& u);

// --- Netmail ---
inline constexpr int unresolvedNetmailLimit = 50;
std::vector<netmail::Message> mergeNetmailByPostedAt(std::vector<netmail::Message> a,
                                                     std::vector<netmail::Message> b);
Error showNetmail(Server& s, Terminal& t, user::User& u);
Error drawEmptyNetmailList(Server& s, Terminal& t, const user::User& u);
Error drawNetmailList(Server& s, Terminal& t, const user::User& u,
                      const std::vector<netmail::Message>& messages, int selected);
Error readNetmail(Server& s, Terminal& t, user::User& u, std::vector<netmail::Message>& messages,
                  int index);
Result<bool> confirmDeleteNetmail(Server& s, Terminal& t, const netmail::Message& m);
Error replyToNetmail(Server& s, Terminal& t, user::User& u, const netmail::Message& m);
Error composeNetmail(Server& s, Terminal& t, user::User& u);

// --- File areas ---
extern const std::string fallbackFileListColumns;
// A description from an uploaded archive: LF line ends kept, other control
// bytes dropped, cut at a DOS end-of-file mark, no trailing blank lines.
std::string sanitizeDescription(std::string_view raw);
std::pair<std::vector<areaDisplayRow>, int> buildFileAreaDisplayRows(
    const std::vector<file::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width);
Result<int> drawFileAreaLightbar(Server& s, Terminal& t, const user::User& u,
                                 const std::vector<file::AreaWithStats>& areas, int selected,
                                 int offset);
Error showFileAreas(Server& s, Terminal& t, user::User& u);
std::string renderFileListHeader(Server& s, Terminal& t, const file::Area& area);
Error drawEmptyFileList(Server& s, Terminal& t, const file::Area& area);
Result<int> drawFileList(Server& s, Terminal& t, const file::Area& area,
                         const std::vector<file::File>& files, int selected, int offset,
                         const std::set<std::int64_t>& read);
Error browseFileArea(Server& s, Terminal& t, user::User& u, const file::Area& area);
std::string renderFileReaderHeader(Server& s, Terminal& t, const file::Area& area, int index,
                                   int total);
Result<int> drawFileReader(Server& s, Terminal& t, const file::Area& area,
                           const std::vector<file::File>& files, int index, int offset);
Error readFile(Server& s, Terminal& t, user::User& u, const file::Area& area,
               const std::vector<file::File>& files, int index);
Error downloadFile(Server& s, Terminal& t, user::User& u, const file::File& f);
Error uploadFile(Server& s, Terminal& t, user::User& u, const file::Area& area);
// Uploads (file areas and QWK replies) share these. The limits of one upload
// from the settings; whether every path has MinFreeDiskBytes free (if not,
// the caller is told and it is logged); the notice for an upload zmodem
// stopped at a limit.
zmodem::ReceiveLimits uploadLimits(Server& s);
Result<bool> roomForUpload(Server& s, Terminal& t, const user::User& u,
                           const std::vector<std::string>& paths);
std::string uploadStoppedText(Server& s, const Error& stopped);
Error sysopCreateFileArea(Server& s, Terminal& t, user::User& u);
Error sysopImportFile(Server& s, Terminal& t, user::User& u);

// --- New scan, to me, login summary ---
enum scanResult { scanDone = 0, scanSkipArea = 1, scanMarkArea = 2, scanStop = 3 };
enum class AreaKeys : bool { kOff = false, kOn = true };
using AreaOfMessage = std::function<Result<message::Area>(const message::Message&)>;
std::pair<scanResult, Error> scanRead(Server& s, Terminal& t, user::User& u,
                                      const std::vector<message::Message>& messages,
                                      const AreaOfMessage& area_of, AreaKeys keys);
Result<std::vector<message::AreaWithStats>> scanAreas(Server& s, const user::User& u);
Error newScan(Server& s, Terminal& t, user::User& u);
Error toMe(Server& s, Terminal& t, user::User& u);
Error scanNote(Server& s, Terminal& t, const std::string& text);
Error loginSummary(Server& s, Terminal& t, user::User& u);

}  // namespace quorvalis::bbs
