/*
 * Supplies the output and input helpers that the board's screens share. Screen files are read from
 * the board's directory, filled with template variables and laid out to the terminal's width, with
 * a fallback text when a file can't be read. Headers then pass through finishHeaderLine, which
 * looks past trailing colour sequences to see whether a line end is still needed. The prompts set
 * colours, read a line and hand read or print errors back to their caller.
 */
#include "bbs/visit.h"

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/version.h"
#include "kit/ansi/layout.h"

namespace quorvalis::bbs {

std::string Red() { return ansi::FG(1, true); }
std::string Green() { return ansi::FG(2, true); }
std::string Yellow() { return ansi::FG(3, true); }
std::string Cyan() { return ansi::FG(6, true); }
std::string White() { return ansi::FG(7, true); }

namespace {

std::string LocalStamp(const char* fmt) {
  return FormatTime(fmt, std::chrono::system_clock::now(), Zone::Local());
}

// Length of the run of ANSI sequences at the very end of text.
size_t TrailingEscapesLength(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    if (end == 0) break;
    char last = text[end - 1];
    if (!((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z'))) break;
    size_t i = end - 1;
    while (i > 0 && ((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == ';')) i--;
    // The test on i comes first so that a short text such as "m" is never indexed before its
    // start. An ordinary letter at the end also stops here.
    if (i < 2 || text[i - 1] != '[' || text[i - 2] != '\x1b') break;
    end = i - 2;
  }
  return text.size() - end;
}

}  // namespace

Result<std::string> Board::LoadScreen(const std::string& name) const {
  return ansi::LoadScreen(PathJoin(screens_dir, name));
}

std::string Board::loadOptionalScreen(const std::string& name, const std::string& fallback) const {
  auto text = LoadScreen(name);
  // Any load error selects the fallback, which is returned without the clear-screen stripping.
  if (!text) return fallback;
  return ansi::StripLeadingScreenClear(*text);
}

ansi::Vars Board::baseVars(int node) const {
  return {{"VERSION", std::string(kBbsVersion)},
          {"BBSNAME", bbs_name},
          {"SYSOP", sysop_name},
          {"NODE", std::to_string(node)},
          {"DATE", LocalStamp("%Y-%m-%d")},
          {"TIME", LocalStamp("%H:%M:%S")}};
}

ansi::Vars Board::userVars(const user::User& account, int node) const {
  ansi::Vars v = baseVars(node);
  auto now = std::chrono::system_clock::now();
  cctz::time_zone zone = account.Location();
  // Replaces the board's local date and time with the account's zone; both come from one reading
  // of the clock, so they can't fall on different sides of midnight.
  v["DATE"] = cctz::format("%Y-%m-%d", now, zone);
  v["TIME"] = cctz::format("%H:%M:%S", now, zone);
  v["USERNAME"] = account.Username;
  v["SL"] = std::to_string(account.SecurityLevel);
  v["TOTALCALLS"] = std::to_string(account.TotalCalls);
  return v;
}

bool Visit::mayPost() {
  // Print and pause errors below are dropped on purpose: the answer for an unvalidated account is
  // no, whether or not the notice reached the caller.
  if (account_.Validated) return true;
  (void)terminal_.Print(kReset + "\r\n" + Yellow() + std::string(kWaitingText) + kReset + "\n");
  (void)pauseForKey();
  return false;
}

Error Visit::pauseForKey() { return PauseForKey(terminal_); }

std::string Visit::RenderScreenHeader(const std::string& name, const ansi::Vars& vars,
                                      const std::string& fallback) {
  auto text = board_.LoadScreen(name);
  // The fallback skips finishHeaderLine, so it must bring its own line end; renderAreaHeader
  // finishes its fallback title too.
  if (!text) return fallback;
  return finishHeaderLine(ansi::RenderLayout(*text, vars, terminal_.Width()));
}

std::string Visit::renderAreaHeader(const std::string& screen, const std::string& fallback_title) {
  auto text = board_.LoadScreen(screen);
  if (!text) return finishHeaderLine(kReset + "\n" + Cyan() + fallback_title + kReset);
  ansi::Vars vars = {{"BBSNAME", board_.bbs_name},
                     {"SYSOP", board_.sysop_name},
                     {"USERNAME", account_.Username},
                     {"SL", std::to_string(account_.SecurityLevel)}};
  return finishHeaderLine(ansi::RenderLayout(*text, vars, terminal_.Width()));
}

Error PrintCancelled(Terminal& t) { return t.Print(kReset + "Cancelled." + "\n"); }

Error PrintDone(Terminal& t, std::string_view text) {
  return t.Print(kReset + Green() + std::string(text) + "\n");
}

Error PauseForKey(Terminal& t) {
  TRY(t.Print("\n" + White() + "Press Enter to continue..." + kReset));
  // Waits for a whole line, not a single key, and discards what was typed; only the error is kept.
  return t.ReadLine().err();
}

std::string finishHeaderLine(std::string_view text) {
  std::string_view head = text.substr(0, text.size() - TrailingEscapesLength(text));
  // Either CR or LF counts as a line end. An empty text, or one made only of escapes, has an empty
  // head and gets CR LF.
  if (!head.empty() && (head.back() == '\n' || head.back() == '\r')) return std::string(text);
  return std::string(text) + "\r\n";
}

// CR LF counts once, and a CR alone counts as nothing.
int CountLF(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string ListDate(Terminal& t, std::chrono::system_clock::time_point at) {
  return t.Time(at).Format("%Y-%m-%d %H:%M");
}

std::string ReaderDate(Terminal& t, std::chrono::system_clock::time_point at) {
  return t.Time(at).Format("%Y-%m-%d %H:%M %Z");
}

bool IsCharKey(const Key& k, char lower) {
  if (k.Type != KeyChar) return false;
  // Holds for lower from 'a' to 'z' only: 'q' is 113, less 97 plus 65 gives 81, 'Q'.
  char32_t upper = static_cast<char32_t>(lower - 'a' + 'A');
  return k.Rune == static_cast<char32_t>(lower) || k.Rune == upper;
}

Result<std::string> Prompt(Terminal& t, const std::string& prompt, Masked masked) {
  // Yellow stays on after the line is read, so whatever is printed next has to set its own colour,
  // as PrintDone does with its reset.
  TRY(t.Print(kReset + prompt + Yellow()));
  return t.ReadLine(masked);
}

Result<int> promptSecurityLevel(Terminal& t, const std::string& prompt) {
  std::string text = TrimSpace(TRY(Prompt(t, prompt)));
  auto n = ParseInt(text);
  // The range is checked before narrowing to int: "255" is accepted, "256" gives -1. That is a
  // successful result, so callers must test for it apart from a read error.
  if (!n || *n < 0 || *n > 255) return -1;
  return static_cast<int>(*n);
}

void ApplyCharsetChoice(Terminal& t, user::Charset choice) {
  switch (choice) {
    case user::Charset::kCP437:
      t.SetCharset(Charset::kCP437);
      return;
    case user::Charset::kUTF8:
      t.SetCharset(Charset::kUTF8);
      return;
    case user::Charset::kAuto:
      // Takes the detected charset afresh, so returning to automatic undoes an earlier fixed
      // choice.
      t.SetCharset(t.DetectedCharset());
      return;
  }
}

}  // namespace quorvalis::bbs
