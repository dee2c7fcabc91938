// The message-area lightbar and the pieces every browsing screen shares.
#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "bbs/screens.h"
#include "kit/ansi/layout.h"

namespace quorvalis::bbs {

namespace {

const std::string fallbackAreaRow = "{AREANAME:-58} {TOTAL:6} {NEW:6} {YOURS:6}";
const std::string fallbackAreaRowSelected =
    "\x1b[47m\x1b[30m{AREANAME:-58} {TOTAL:6} {NEW:6} {YOURS:6}\x1b[0m";
const std::string fallbackAreaDivider = "\x1b[1;35m-- {NETWORK} {FILL:-}\x1b[0m";
// The headings stand over the row template's columns (name 58, then three
// right-aligned counts of 6): 79 characters, so the line never wraps on an
// 80-column terminal.
const std::string fallbackAreaColumns = "Area" + std::string(56, ' ') + "Total" +
                                        std::string(4, ' ') + "New" + std::string(2, ' ') +
                                        "Yours\r\n" + std::string(79, '-');
const std::string kLightbarHint = "[Up/Down] Move   [Enter] Select   [Q] Back";

ansi::Vars AreaRowVars(const message::AreaWithStats& a) {
  return {{"AREANAME", a.Name},
          {"TOTAL", std::to_string(a.Total)},
          {"NEW", std::to_string(a.New)},
          {"YOURS", std::to_string(a.Yours)},
          {"NEWFLAG", a.New >= 1 ? "NEW" : ""}};
}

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
  std::vector<areaDisplayRow> rows;
  int selected_row = 0;
  std::string previous;
  for (size_t i = 0; i < areas.size(); i++) {
    const auto& a = areas[i];
    if (a.Network != previous && !a.Network.empty()) {
      areaDisplayRow divider;
      divider.divider =
          ansi::RenderLayout(divider_template, {{"NETWORK", a.Network}}, width);
      rows.push_back(std::move(divider));
    }
    previous = a.Network;
    if (static_cast<int>(i) == selected) selected_row = static_cast<int>(rows.size());
    rows.push_back({"", static_cast<int>(i), true});
  }
  return {std::move(rows), selected_row};
}

Result<int> drawAreaLightbar(Server& s, Terminal& t, const user::User& u,
                             const std::vector<message::AreaWithStats>& areas, int selected,
                             int offset) {
  std::string header = s.renderAreaHeader(t, u, "msgareas.ans", "Message Areas");
  std::string row_tmpl = loadOptionalScreen(s, "msgareas-row.ans", fallbackAreaRow);
  std::string selected_tmpl =
      loadOptionalScreen(s, "msgareas-row-selected.ans", fallbackAreaRowSelected);
  std::string divider_tmpl = loadOptionalScreen(s, "msgareas-network.ans", fallbackAreaDivider);
  std::string columns = loadOptionalScreen(s, "msgareas-columns.ans", fallbackAreaColumns);
  auto [rows, selected_row] = buildAreaDisplayRows(areas, selected, divider_tmpl, t.Width());

  std::string out = header + Reset + columns + "\r\n";
  int available = t.Height() - CountLF(header) - CountLF(columns) - 4;
  if (available <= 0) available = 1;
  int n = static_cast<int>(rows.size());
  offset = listScrollOffset(selected_row, offset, available, n);
  int end = std::min(n, offset + available);
  for (int i = offset; i < end; i++) {
    const auto& row = rows[static_cast<size_t>(i)];
    if (row.isArea) {
      const auto& tmpl = row.statsIdx == selected ? selected_tmpl : row_tmpl;
      out += ansi::Render(tmpl, AreaRowVars(areas[static_cast<size_t>(row.statsIdx)]));
    } else {
      out += row.divider;
    }
    out += "\r\n";
  }
  for (int i = 0; i < available - (end - offset); i++) out += "\r\n";
  std::string status = available < n ? Sprintf("-- %d-%d of %d --", offset + 1, end, n) : "";
  out += Reset + "\r\n" + White() + status + Reset + "\r\n" + White() + kLightbarHint + Reset;
  TRY(t.Print(out));
  return offset;
}

Error showAreas(Server& s, Terminal& t, user::User& u) {
  int selected = 0;
  int offset = 0;
  for (;;) {
    auto areas = s.options().Messages->ListAreaStats(u.SecurityLevel, u.ID);
    if (!areas) return areas.error();
    if (areas->empty()) {
      return t.Print(s.renderAreaHeader(t, u, "msgareas.ans", "Message Areas") + Reset +
                     "No message areas available." + "\r\n");
    }
    int last = static_cast<int>(areas->size()) - 1;
    if (selected > last) selected = last;
    bool reload = false;
    while (!reload) {
      offset = TRY(drawAreaLightbar(s, t, u, *areas, selected, offset));
      Key k = TRY(t.ReadKey());
      if (k.Type == KeyUp) {
        if (selected > 0) selected--;
      } else if (k.Type == KeyDown) {
        if (selected < last) selected++;
      } else if (k.Type == KeyEnter) {
        message::Area area = (*areas)[static_cast<size_t>(selected)];
        TRY(browseArea(s, t, u, area));
        reload = true;
      } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
        return {};
      }
    }
  }
}

}  // namespace quorvalis::bbs
