// The scrolling list every browsing screen is built on: the area lightbars,
// the message, netmail and file lists. One part composes a screen (header,
// column heading, the visible rows, padding, scroll status, hint) and prints
// it at once; the other is the navigation loop (Up/Down move without
// wrapping, Escape or Q leaves, every key redraws, other keys go to the
// screen's own handler). A screen loads its row and heading files once when
// it is entered (ListTemplates) and reuses them for every redraw. The readers
// (one message, netmail or file at a time) share the body window, the keys
// and the loop.
//
// Thread-safety: used by the caller-session thread only.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bbs/visit.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/screen.h"

namespace quorvalis::bbs {

// The row, highlighted-row and column-heading templates of one list.
struct ListTemplates {
  std::string row;
  std::string selected;
  std::string columns;
};
// Reads "<prefix>-row.ans", "<prefix>-row-selected.ans" and
// "<prefix>-columns.ans", each falling back to the given text.
ListTemplates LoadListTemplates(const Board& board, const std::string& prefix,
                                const std::string& row, const std::string& selected,
                                const std::string& columns);
// Rows and heading of the message and netmail lists: the same columns and looks.
inline const std::string kFallbackListRow =
    "\x1b[1;33m{NEWFLAG:-3} \x1b[0m{SUBJECT:-39} {FROM:-18} {DATE:16}";
inline const std::string kFallbackListRowSelected =
    "\x1b[47m\x1b[30m{NEWFLAG:-3} {SUBJECT:-39} {FROM:-18} {DATE:16}\x1b[0m";
inline const std::string fallbackMsgListColumns =
    std::string(4, ' ') + "Subject" + std::string(33, ' ') + "From" + std::string(27, ' ') +
    "Date\r\n" + std::string(79, '-');
// The meta block of a message or netmail reader, labels in label_colour and
// the rule in rule_colour.
std::string MessageMetaTemplate(const std::string& label_colour, const std::string& rule_colour);

enum class ListScroll {
  kKeepOffset,         // the window moves only as far as the selection needs
  kSelectionAtBottom,  // no remembered offset: the selection sits at the bottom once past it
};

struct ListScreen {
  std::string header;    // ends with a line break
  std::string columns;   // sent as it is
  int rows = 0;          // display rows
  int selected_row = 0;  // display row of the selection
  std::function<std::string(int row)> render_row;
  std::string hint;
  ListScroll scroll = ListScroll::kKeepOffset;
};

// The list screen of items (messages, netmail, files): item i's row is
// tmpl.row, or tmpl.selected for the selection, rendered with vars(item).
// The screen refers to items and tmpl, which must outlive it.
template <class Item>
ListScreen ItemListScreen(std::string header, const ListTemplates& tmpl,
                          const std::vector<Item>& items, int selected, std::string hint,
                          std::type_identity_t<std::function<ansi::Vars(const Item& item)>> vars) {
  ListScreen screen;
  screen.header = std::move(header);
  screen.columns = tmpl.columns;
  screen.rows = static_cast<int>(items.size());
  screen.selected_row = selected;
  screen.render_row = [&tmpl, &items, selected, vars = std::move(vars)](int i) {
    return ansi::Render(i == selected ? tmpl.selected : tmpl.row,
                        vars(items[static_cast<size_t>(i)]));
  };
  screen.hint = std::move(hint);
  return screen;
}

// Rows a list screen has room for: the height less the header and heading
// lines and four more (blank, status, hint, the heading's own), at least 1.
int ListAvailableRows(Terminal& t, const std::string& header, const std::string& columns);
// Prints one screen of the list; returns the scroll offset used.
Result<int> DrawListScreen(Terminal& t, const ListScreen& screen, int offset);

enum class ListStep { kStay, kReload, kBack };
using ListKeyHandler = std::function<Result<ListStep>(const Key& key)>;
// Draws and reads keys until the screen's data must be reloaded (kReload) or
// the caller leaves (kBack). Up/Down move selected within 0..last; Escape
// and Q leave; other keys go to on_key.
Result<ListStep> NavigateList(Terminal& t, int& selected, int last,
                              const std::function<Error()>& draw, const ListKeyHandler& on_key);
// The index of the first item whose ID is not in read, or the last one (the
// message and the file lists alike).
template <class Item, class ReadSet>
int firstUnreadIndex(const std::vector<Item>& items, const ReadSet& read) {
  for (size_t i = 0; i < items.size(); i++) {
    if (!read.contains(items[i].ID)) return static_cast<int>(i);
  }
  return static_cast<int>(items.size()) - 1;
}
// The selection of an area's list after a (re)load of its items: on entry
// (selected -1) the first unread item, at the top of the window; later the
// same place, kept within the list.
template <class Item, class ReadSet>
void PlaceSelection(const std::vector<Item>& items, const ReadSet& read, int& selected,
                    int& offset) {
  const int last = static_cast<int>(items.size()) - 1;
  if (selected == -1) {
    selected = firstUnreadIndex(items, read);
    offset = selected;
  } else if (selected > last) {
    selected = last;
  }
}
// Reads the caller's key on an empty list: key (either case) runs action;
// Escape or Q leaves (true); anything else is ignored.
Result<bool> EmptyListKey(Terminal& t, char key, const std::function<Error()>& action);
// The loop of an area's list (messages, files). Each round load() fills items
// and read afresh; an empty list is drawn by draw_empty and answers
// action_key with action; otherwise the selection is placed (PlaceSelection)
// and the list navigated with draw(selected, offset), which returns the
// offset used, and on_key, until a key asks for a reload (the next round) or
// the caller leaves.
template <class Item, class ReadSet>
Error BrowseAreaList(Terminal& t, std::vector<Item>& items, ReadSet& read,
                     const std::function<Error()>& load, const std::function<Error()>& draw_empty,
                     char action_key, const std::function<Error()>& action,
                     const std::function<Result<int>(int selected, int offset)>& draw,
                     const std::function<Result<ListStep>(const Key& key, int selected)>& on_key) {
  int selected = -1;
  int offset = 0;
  for (;;) {
    TRY(load());
    if (items.empty()) {
      TRY(draw_empty());
      if (TRY(EmptyListKey(t, action_key, action))) return {};
      continue;
    }
    PlaceSelection(items, read, selected, offset);
    ListStep step = TRY(NavigateList(
        t, selected, static_cast<int>(items.size()) - 1,
        [&]() -> Error {
          offset = TRY(draw(selected, offset));
          return {};
        },
        [&](const Key& k) { return on_key(k, selected); }));
    if (step == ListStep::kBack) return {};
  }
}

// The window rule of the lightbars and lists: the offset that keeps the
// selection visible.
int ListScrollOffset(int selected, int offset, int available, int n);
// The header of an area's list: the screen file with the board's and the
// area's names, or the area's name on a cleared screen.
std::string RenderAreaListHeader(Visit& v, const std::string& screen, const std::string& area_name);
// The reader header's fallback: the area's name as text.
std::string AreaTitle(const std::string& area_name);
// The header of an area's reader: the screen file with the board's and the
// area's names and the item's place (number_var of count_var), or the area's
// title.
std::string RenderAreaReaderHeader(Visit& v, const std::string& screen,
                                   const std::string& area_name, const std::string& number_var,
                                   const std::string& count_var, int index, int total);

// --- Readers (messages, netmail, files: one item at a time) ---

enum class ReaderKey { kOther, kMoved, kPastLast, kQuit };
// The keys every reader shares: Up/Down scroll the item within 0..max_offset,
// Left/PgUp/P and Right/PgDn/Enter/N move between items 0..last (a new item starts at
// its top), Escape/Q leave. kPastLast: the next item was asked for on the
// last one (nothing moved); kOther: not one of these keys.
ReaderKey ApplyReaderKey(const Key& k, int& index, int& offset, int max_offset, int last);

inline const std::string fallbackMsgReadFooter =
    "\x1b[1;37m{SCROLLSTATUS}\x1b[0m\r\n\x1b[1;37m{HINT}\x1b[0m";
// The body window shared by every reader: header, meta block, body lines,
// padding and footer, printed at once; returns the largest useful offset.
Result<int> DrawBodyWindow(Terminal& t, const std::string& header, const std::string& meta,
                           const std::string& footer_template, std::string_view body,
                           const std::string& hint, int offset);
// One reader screen: the header, the meta block ("<prefix>-meta.ans" or
// meta_fallback, with meta_vars), the footer ("<prefix>-footer.ans" or the
// common one) and the body window.
struct ReaderScreen {
  std::string header;
  std::string prefix;
  const std::string& meta_fallback;
  ansi::Vars meta_vars;
  std::string_view body;
  std::string hint;
};
Result<int> DrawReaderScreen(Visit& v, const ReaderScreen& screen, int offset);
// The reader loop from item index of 0..last: mark(i) as it is shown,
// draw(i, offset) returns the largest offset; keys other than the reader's
// own go to on_other, which answers whether the reader is left.
Error RunReader(Terminal& t, int index, int last, const std::function<Error(int index)>& mark,
                const std::function<Result<int>(int index, int offset)>& draw,
                const std::function<Result<bool>(const Key& key, int index)>& on_other);

// --- Area lightbars (message and file areas are twins) ---

struct areaDisplayRow {
  std::string divider;
  int statsIdx = 0;
  bool isArea = false;
};

struct LightbarScreens {
  std::string header_file;  // "msgareas.ans"
  std::string title;        // fallback title of the area header
  std::string prefix;       // "msgareas": row, selected, network and columns files
  std::string empty_text;   // "No message areas available."
  // Said after empty_text on its line: what the caller can do about it.
  std::string empty_action = "";
};

const ListTemplates& FallbackAreaTemplates();
const std::string& FallbackAreaDivider();

// Divider rows before each network's first area (local areas first, none).
template <class AreaT>
std::pair<std::vector<areaDisplayRow>, int> BuildLightbarRows(const std::vector<AreaT>& areas,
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
  Lightbar(const Board& board, const LightbarScreens& screens);

  template <class AreaT>
  Result<int> Draw(Visit& v, const std::vector<AreaT>& areas, int selected, int offset) {
    Terminal& t = v.terminal();
    // Named, not a structured binding: the row lambda below captures them.
    auto built = BuildLightbarRows(areas, selected, divider_, t.Width());
    const std::vector<areaDisplayRow>& rows = built.first;
    const int selected_row = built.second;
    ListScreen screen;
    screen.header = v.renderAreaHeader(screens_.header_file, screens_.title);
    screen.columns = templates_.columns;
    screen.rows = static_cast<int>(rows.size());
    screen.selected_row = selected_row;
    screen.render_row = [&](int i) -> std::string {
      const auto& row = rows[static_cast<size_t>(i)];
      if (!row.isArea) return row.divider;
      const AreaT& a = areas[static_cast<size_t>(row.statsIdx)];
      return ansi::Render(row.statsIdx == selected ? templates_.selected : templates_.row,
                          {{"AREANAME", a.Name},
                           {"TOTAL", std::to_string(a.Total)},
                           {"NEW", std::to_string(a.New)},
                           {"YOURS", std::to_string(a.Yours)},
                           {"NEWFLAG", a.New >= 1 ? "NEW" : ""}});
    };
    screen.hint = "[Up/Down] Move   [Enter] Select   [Q] Back";
    return DrawListScreen(t, screen, offset);
  }

  // The lightbar loop: list() loads the areas, open(area) is Enter.
  template <class AreaT>
  Error Run(Visit& v, const std::function<Result<std::vector<AreaT>>()>& list,
            const std::function<Error(const AreaT&)>& open) {
    Terminal& t = v.terminal();
    int selected = 0;
    int offset = 0;
    for (;;) {
      std::vector<AreaT> areas = TRY(list());
      if (areas.empty()) {
        std::string line = screens_.empty_text;
        if (!screens_.empty_action.empty()) line += " " + screens_.empty_action;
        return t.Print(v.renderAreaHeader(screens_.header_file, screens_.title) + kReset + line +
                       "\r\n");
      }
      const int last = static_cast<int>(areas.size()) - 1;
      if (selected > last) selected = last;
      ListStep step = TRY(NavigateList(
          t, selected, last,
          [&]() -> Error {
            offset = TRY(Draw(v, areas, selected, offset));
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
  LightbarScreens screens_;
  ListTemplates templates_;
  std::string divider_;
};

}  // namespace quorvalis::bbs
