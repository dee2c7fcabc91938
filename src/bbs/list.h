// The scrolling list every browsing screen is built on: the area lightbars,
// the message, netmail and file lists. One part composes a screen (header,
// column heading, the visible rows, padding, scroll status, hint) and prints
// it at once; the other is the navigation loop (Up/Down move without
// wrapping, Escape or Q leaves, every key redraws, other keys go to the
// screen's own handler). A screen loads its row and heading files once when
// it is entered (ListTemplates) and reuses them for every redraw.
//
// Thread-safety: used by the caller-session thread only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bbs/server.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/screen.h"

namespace quorvalis::bbs {

// The row, highlighted-row and column-heading templates of one list.
struct ListTemplates {
  std::string Row;
  std::string Selected;
  std::string Columns;
};
// Reads "<prefix>-row.ans", "<prefix>-row-selected.ans" and
// "<prefix>-columns.ans", each falling back to the given text.
ListTemplates loadListTemplates(Server& s, const std::string& prefix, const std::string& row,
                                const std::string& selected, const std::string& columns);

enum class ListScroll {
  kKeepOffset,         // the window moves only as far as the selection needs
  kSelectionAtBottom,  // no remembered offset: the selection sits at the bottom once past it
};

struct ListScreen {
  std::string Header;   // ends with a line break
  std::string Columns;  // sent as it is
  int Rows = 0;         // display rows
  int SelectedRow = 0;  // display row of the selection
  std::function<std::string(int row)> RenderRow;
  std::string Hint;
  ListScroll Scroll = ListScroll::kKeepOffset;
};

// Rows a list screen has room for: the height less the header and heading
// lines and four more (blank, status, hint, the heading's own), at least 1.
int listAvailableRows(Terminal& t, const std::string& header, const std::string& columns);
// Prints one screen of the list; returns the scroll offset used.
Result<int> drawListScreen(Terminal& t, const ListScreen& screen, int offset);

enum class ListStep { kStay, kReload, kBack };
using ListKeyHandler = std::function<Result<ListStep>(const Key& key)>;
// Draws and reads keys until the screen's data must be reloaded (kReload) or
// the caller leaves (kBack). Up/Down move selected within 0..last; Escape
// and Q leave; other keys go to on_key.
Result<ListStep> navigateList(Terminal& t, int& selected, int last,
                              const std::function<Error()>& draw, const ListKeyHandler& on_key);

// --- Readers (messages, netmail, files: one item at a time) ---

enum class ReaderKey { kOther, kMoved, kPastLast, kQuit };
// The keys every reader shares: Up/Down scroll the item within 0..max_offset,
// Left/P and Right/Enter/N move between items 0..last (a new item starts at
// its top), Escape/Q leave. kPastLast: the next item was asked for on the
// last one (nothing moved); kOther: not one of these keys.
ReaderKey applyReaderKey(const Key& k, int& index, int& offset, int max_offset, int last);

// --- Area lightbars (message and file areas are twins) ---

struct areaDisplayRow {
  std::string divider;
  int statsIdx = 0;
  bool isArea = false;
};

struct LightbarScreens {
  std::string HeaderFile;  // "msgareas.ans"
  std::string Title;       // fallback title of the area header
  std::string Prefix;      // "msgareas": row, selected, network and columns files
  std::string EmptyText;   // "No message areas available."
};

const ListTemplates& fallbackAreaTemplates();
const std::string& fallbackAreaDivider();

// Divider rows before each network's first area (local areas first, none).
template <class AreaT>
std::pair<std::vector<areaDisplayRow>, int> buildLightbarRows(const std::vector<AreaT>& areas,
                                                              int selected,
                                                              const std::string& divider_template,
                                                              int width) {
  std::vector<areaDisplayRow> rows;
  int selected_row = 0;
  std::string previous;
  for (size_t i = 0; i < areas.size(); i++) {
    const auto& a = areas[i];
    if (a.Network != previous && !a.Network.empty()) {
      areaDisplayRow divider;
      divider.divider = ansi::RenderLayout(divider_template, {{"NETWORK", a.Network}}, width);
      rows.push_back(std::move(divider));
    }
    previous = a.Network;
    if (static_cast<int>(i) == selected) selected_row = static_cast<int>(rows.size());
    rows.push_back({"", static_cast<int>(i), true});
  }
  return {std::move(rows), selected_row};
}

// One lightbar, its templates loaded once on entry.
class Lightbar {
 public:
  Lightbar(Server& s, const LightbarScreens& screens);

  template <class AreaT>
  Result<int> Draw(Terminal& t, const user::User& u, const std::vector<AreaT>& areas, int selected,
                   int offset) {
    // Named, not a structured binding: the row lambda below captures them.
    auto built = buildLightbarRows(areas, selected, divider_, t.Width());
    const std::vector<areaDisplayRow>& rows = built.first;
    const int selected_row = built.second;
    ListScreen screen;
    screen.Header = s_.renderAreaHeader(t, u, screens_.HeaderFile, screens_.Title);
    screen.Columns = templates_.Columns;
    screen.Rows = static_cast<int>(rows.size());
    screen.SelectedRow = selected_row;
    screen.RenderRow = [&](int i) -> std::string {
      const auto& row = rows[static_cast<size_t>(i)];
      if (!row.isArea) return row.divider;
      const AreaT& a = areas[static_cast<size_t>(row.statsIdx)];
      return ansi::Render(row.statsIdx == selected ? templates_.Selected : templates_.Row,
                          {{"AREANAME", a.Name},
                           {"TOTAL", std::to_string(a.Total)},
                           {"NEW", std::to_string(a.New)},
                           {"YOURS", std::to_string(a.Yours)},
                           {"NEWFLAG", a.New >= 1 ? "NEW" : ""}});
    };
    screen.Hint = "[Up/Down] Move   [Enter] Select   [Q] Back";
    return drawListScreen(t, screen, offset);
  }

  // The lightbar loop: list() loads the areas, open(area) is Enter.
  template <class AreaT>
  Error Run(Terminal& t, const user::User& u,
            const std::function<Result<std::vector<AreaT>>()>& list,
            const std::function<Error(const AreaT&)>& open) {
    int selected = 0;
    int offset = 0;
    for (;;) {
      std::vector<AreaT> areas = TRY(list());
      if (areas.empty()) {
        return t.Print(s_.renderAreaHeader(t, u, screens_.HeaderFile, screens_.Title) + Reset +
                       screens_.EmptyText + "\r\n");
      }
      const int last = static_cast<int>(areas.size()) - 1;
      if (selected > last) selected = last;
      ListStep step = TRY(navigateList(
          t, selected, last,
          [&]() -> Error {
            offset = TRY(Draw(t, u, areas, selected, offset));
            return {};
          },
          [&](const Key& k) -> Result<ListStep> {
            if (k.Type != KeyEnter) return ListStep::kStay;
            AreaT area = areas[static_cast<size_t>(selected)];
            TRY(open(area));
            return ListStep::kReload;
          }));
      if (step == ListStep::kBack) return {};
    }
  }

 private:
  Server& s_;
  LightbarScreens screens_;
  ListTemplates templates_;
  std::string divider_;
};

}  // namespace quorvalis::bbs
