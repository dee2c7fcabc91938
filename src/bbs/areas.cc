// The message-area lightbar and the pieces every browsing screen shares.
#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "bbs/screens.h"
#include "kit/ansi/layout.h"

namespace quorvalis::bbs {

namespace {

const LightbarScreens kMessageAreaScreens = {"msgareas.ans", "Message Areas", "msgareas",
                                             "No message areas available."};

}  // namespace

std::string loadOptionalScreen(Server& s, const std::string& name, const std::string& fallback) {
  auto text = ansi::LoadScreen(PathJoin(s.options().ScreensDir, name));
  if (!text) return fallback;
  return ansi::StripLeadingScreenClear(*text);
}

std::string renderScreenHeader(Server& s, Terminal& t, const std::string& name,
                               const ansi::Vars& vars, const std::string& fallback) {
  auto text = ansi::LoadScreen(PathJoin(s.options().ScreensDir, name));
  if (!text) return fallback;
  return finishHeaderLine(ansi::RenderLayout(*text, vars, t.Width()));
}

int CountLF(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

int listScrollOffset(int selected, int offset, int available, int n) {
  if (selected < offset) offset = selected;
  if (selected >= offset + available) offset = selected - available + 1;
  offset = std::min(offset, n - available);
  return std::max(offset, 0);
}

std::string listDate(Terminal& t, std::chrono::system_clock::time_point at) {
  return t.Time(at).Format("%Y-%m-%d %H:%M");
}

std::string readerDate(Terminal& t, std::chrono::system_clock::time_point at) {
  return t.Time(at).Format("%Y-%m-%d %H:%M %Z");
}

bool IsCharKey(const Key& k, char lower) {
  if (k.Type != KeyChar) return false;
  char32_t upper = static_cast<char32_t>(lower - 'a' + 'A');
  return k.Rune == static_cast<char32_t>(lower) || k.Rune == upper;
}

std::pair<std::vector<areaDisplayRow>, int> buildAreaDisplayRows(
    const std::vector<message::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width) {
  return buildLightbarRows(areas, selected, divider_template, width);
}

Result<int> drawAreaLightbar(Server& s, Terminal& t, const user::User& u,
                             const std::vector<message::AreaWithStats>& areas, int selected,
                             int offset) {
  return Lightbar(s, kMessageAreaScreens).Draw(t, u, areas, selected, offset);
}

Error showAreas(Server& s, Terminal& t, user::User& u) {
  Lightbar bar(s, kMessageAreaScreens);
  return bar.Run<message::AreaWithStats>(
      t, u, [&] { return s.options().Messages->ListAreaStats(u.SecurityLevel, u.ID); },
      [&](const message::AreaWithStats& area) { return browseArea(s, t, u, area); });
}

}  // namespace quorvalis::bbs
