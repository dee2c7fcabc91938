/*
 * Exchanges call records through a message area: one function posts a call as an encoded message,
 * the other reads recent records from the area and prints them as a table. Both find the area by
 * the tag in the settings, so they must share the same settings to see the same records. Fields
 * are cleaned before posting and again on display, since a listed record may come from another
 * board.
 */
#include "bbs/lastcallers_screen.h"

#include <cctz/civil_time.h>

#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/cp437.h"
#include "kit/ansi/sanitize.h"
#include "kit/ansi/screen.h"
#include "lastcallers/lastcallers.h"

namespace quorvalis::bbs {

namespace {

constexpr int kListLimit = 15;

// Cut or padded to width characters (stored text is CP437, a byte each);
// text from other systems is shown as text only.
std::string Cell(std::string_view text, size_t width) {
  std::string out = ansi::SanitizeLine(text.substr(0, width));
  // resize cuts as well as pads, so a cell has exactly width bytes whatever the cleaning returns:
  // "Bob" at width 5 gets two spaces.
  out.resize(width, ' ');
  return out;
}

}  // namespace

void postLastCaller(const Board& board, const LastCallersScreens& l, const user::User& u) {
  if (!l.settings.enabled) return;
  std::string tag = l.settings.AreaTag();
  auto area = l.messages.AreaByTag(tag);
  if (!area) {
    board.Warn("last callers: area %s: %v", tag, area.error());
    return;
  }
  auto sysop = l.users.FirstSysop();
  if (!sysop) {
    board.Warn("last callers: no sysop account to post under: %v", sysop.error());
    return;
  }
  // The record carries the sysop's local time, not the caller's, so the board's calls share one
  // clock.
  cctz::civil_second now = cctz::convert(std::chrono::system_clock::now(), sysop->Location());
  lastcallers::Record r;
  r.Alias = u.Username;
  r.BBS = board.bbs_name;
  // The user's own Place wins; the timezone stands in when it is empty.
  r.Location = u.Place.empty() ? lastcallers::PlaceFromTimezone(u.Timezone) : u.Place;
  r.System = l.settings.SystemName();
  r.Address = l.settings.address;
  r.Date = lastcallers::FormatDate(static_cast<int>(now.year()), now.month(), now.day());
  r.Time = lastcallers::FormatTime(now.hour(), now.minute());
  // Cleaned before the record is scrambled: the store's cleaning of the
  // scrambled text would turn a control byte into a letter.
  for (std::string* f : {&r.Alias, &r.BBS, &r.Location, &r.System, &r.Address}) {
    *f = ansi::CleanStoredText(*f, ansi::TextShape::kLine);
  }
  std::string body = ansi::EncodeCP437(lastcallers::Encode(r));
  auto posted = l.messages.PostMessageAs(area->ID, sysop->ID, std::string(lastcallers::kAuthor),
                                          "All", std::string(lastcallers::kSubject), body);
  if (!posted) board.Warn("last callers: posting %s's call: %v", u.Username, posted.error());
}

Error showLastCallers(Visit& v, const LastCallersScreens& l) {
  auto records = lastcallers::Recent(l.messages, l.settings.AreaTag(), kListLimit);
  if (!records) {
    v.board().Warn("last callers: %v", records.error());
    return {};
  }
  // With nothing to list there is no screen and no pause.
  if (records->empty()) return {};
  std::string out = kReset + "\r\n" + Cyan() + "  InterBBS Last Callers" + kReset + "\r\n\r\n";
  out += ansi::FG(4, true) + "  " + Cell("Caller", 16) + Cell("BBS", 26) + Cell("When", 16) +
         "From" + kReset + "\r\n";
  // 76 is the sum of the column widths, 16 + 26 + 16 + 18; with the two-space indent a line takes
  // 78 columns and fits in 80.
  out += ansi::FG(4, false) + "  " + std::string(76, '\xC4') + kReset + "\r\n";
  for (const auto& r : *records) {
    out += "  " + ansi::FG(7, true) + Cell(r.Alias, 16) + ansi::FG(3, true) + Cell(r.BBS, 26) +
           ansi::FG(7, false) + Cell(r.Date + " " + r.Time, 16) + ansi::FG(6, false) +
           Cell(r.Location, 18) + kReset + "\r\n";
  }
  TRY(v.terminal().Print(out));
  return v.pauseForKey();
}

}  // namespace quorvalis::bbs
