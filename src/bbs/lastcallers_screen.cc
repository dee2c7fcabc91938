// The inter-BBS last-callers list and the post made when a call ends. The
// feature never stands in a caller's way: every failure is logged as a
// warning and otherwise ignored.
#include <cctz/civil_time.h>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/extras.h"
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
  out.resize(width, ' ');
  return out;
}

}  // namespace

void postLastCaller(Server& s, const user::User& u) {
  const Options& o = s.options();
  if (!o.LastCallers.enabled || !o.Messages || !o.Users) return;
  std::string tag = o.LastCallers.AreaTag();
  auto area = o.Messages->AreaByTag(tag);
  if (!area) {
    s.Warn("last callers: area %s: %v", tag, area.error());
    return;
  }
  auto sysop = o.Users->FirstSysop();
  if (!sysop) {
    s.Warn("last callers: no sysop account to post under: %v", sysop.error());
    return;
  }
  cctz::civil_second now = cctz::convert(std::chrono::system_clock::now(), sysop->Location());
  lastcallers::Record r;
  r.Alias = u.Username;
  r.BBS = o.BBSName;
  r.Location = u.Place.empty() ? lastcallers::PlaceFromTimezone(u.Timezone) : u.Place;
  r.System = o.LastCallers.SystemName();
  r.Address = o.LastCallers.address;
  r.Date = lastcallers::FormatDate(static_cast<int>(now.year()), now.month(), now.day());
  r.Time = lastcallers::FormatTime(now.hour(), now.minute());
  // Cleaned before the record is scrambled: the store's cleaning of the
  // scrambled text would turn a control byte into a letter.
  for (std::string* f : {&r.Alias, &r.BBS, &r.Location, &r.System, &r.Address}) {
    *f = ansi::CleanStoredText(*f, ansi::TextShape::kLine);
  }
  std::string body = ansi::EncodeCP437(lastcallers::Encode(r));
  auto posted = o.Messages->PostMessageAs(area->ID, sysop->ID, std::string(lastcallers::kAuthor),
                                          "All", std::string(lastcallers::kSubject), body);
  if (!posted) s.Warn("last callers: posting %s's call: %v", u.Username, posted.error());
}

Error showLastCallers(Server& s, Terminal& t, user::User& u) {
  const Options& o = s.options();
  if (!o.Messages) return {};
  auto records = lastcallers::Recent(*o.Messages, o.LastCallers.AreaTag(), kListLimit);
  if (!records) {
    s.Warn("last callers: %v", records.error());
    return {};
  }
  if (records->empty()) return {};
  std::string out = Reset + "\r\n" + Cyan() + "  InterBBS Last Callers" + Reset + "\r\n\r\n";
  out += ansi::FG(4, true) + "  " + Cell("Caller", 16) + Cell("BBS", 26) + Cell("When", 16) +
         "From" + Reset + "\r\n";
  out += ansi::FG(4, false) + "  " + std::string(76, '\xC4') + Reset + "\r\n";
  for (const auto& r : *records) {
    out += "  " + ansi::FG(7, true) + Cell(r.Alias, 16) + ansi::FG(3, true) + Cell(r.BBS, 26) +
           ansi::FG(7, false) + Cell(r.Date + " " + r.Time, 16) + ansi::FG(6, false) +
           Cell(r.Location, 18) + Reset + "\r\n";
  }
  TRY(t.Print(out));
  return s.pauseForKey(t);
}

}  // namespace quorvalis::bbs
