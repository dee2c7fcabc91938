#include "bbs/list.h"

#include <algorithm>

#include "base/format.h"
#include "bbs/screens.h"

namespace quorvalis::bbs {

ListTemplates loadListTemplates(Server& s, const std::string& prefix, const std::string& row,
                                const std::string& selected, const std::string& columns) {
  return {loadOptionalScreen(s, prefix + "-row.ans", row),
          loadOptionalScreen(s, prefix + "-row-selected.ans", selected),
          loadOptionalScreen(s, prefix + "-columns.ans", columns)};
}

int listAvailableRows(Terminal& t, const std::string& header, const std::string& columns) {
  const int available = t.Height() - CountLF(header) - CountLF(columns) - 4;
  return std::max(available, 1);
}

Result<int> drawListScreen(Terminal& t, const ListScreen& screen, int offset) {
  std::string out = screen.Header + Reset + screen.Columns + "\r\n";
  const int available = listAvailableRows(t, screen.Header, screen.Columns);
  const int n = screen.Rows;
  if (screen.Scroll == ListScroll::kKeepOffset) {
    offset = listScrollOffset(screen.SelectedRow, offset, available, n);
  } else {
    offset = std::max(std::min(n - available, screen.SelectedRow - available + 1), 0);
  }
  const int end = std::min(n, offset + available);
  for (int i = offset; i < end; i++) out += screen.RenderRow(i) + "\r\n";
  for (int i = 0; i < available - (end - offset); i++) out += "\r\n";
  std::string status = available < n ? Sprintf("-- %d-%d of %d --", offset + 1, end, n) : "";
  out += Reset + "\r\n" + White() + status + Reset + "\r\n" + White() + screen.Hint + Reset;
  TRY(t.Print(out));
  return offset;
}

ReaderKey applyReaderKey(const Key& k, int& index, int& offset, int max_offset, int last) {
  if (k.Type == KeyUp) {
    if (offset > 0) offset--;
  } else if (k.Type == KeyDown) {
    if (offset < max_offset) offset++;
  } else if (k.Type == KeyLeft || IsCharKey(k, 'p')) {
    if (index > 0) {
      index--;
      offset = 0;
    }
  } else if (k.Type == KeyRight || k.Type == KeyEnter || IsCharKey(k, 'n')) {
    if (index >= last) return ReaderKey::kPastLast;
    index++;
    offset = 0;
  } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
    return ReaderKey::kQuit;
  } else {
    return ReaderKey::kOther;
  }
  return ReaderKey::kMoved;
}

Result<ListStep> navigateList(Terminal& t, int& selected, int last,
                              const std::function<Error()>& draw, const ListKeyHandler& on_key) {
  for (;;) {
    TRY(draw());
    Key k = TRY(t.ReadKey());
    if (k.Type == KeyUp) {
      if (selected > 0) selected--;
    } else if (k.Type == KeyDown) {
      if (selected < last) selected++;
    } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
      return ListStep::kBack;
    } else {
      ListStep step = TRY(on_key(k));
      if (step != ListStep::kStay) return step;
    }
  }
}

const ListTemplates& fallbackAreaTemplates() {
  // The headings stand over the row template's columns (name 58, then three
  // right-aligned counts of 6): 79 characters, so the line never wraps on an
  // 80-column terminal.
  static const ListTemplates t = {
      "{AREANAME:-58} {TOTAL:6} {NEW:6} {YOURS:6}",
      "\x1b[47m\x1b[30m{AREANAME:-58} {TOTAL:6} {NEW:6} {YOURS:6}\x1b[0m",
      "Area" + std::string(56, ' ') + "Total" + std::string(4, ' ') + "New" + std::string(2, ' ') +
          "Yours\r\n" + std::string(79, '-')};
  return t;
}

const std::string& fallbackAreaDivider() {
  static const std::string d = "\x1b[1;35m-- {NETWORK} {FILL:-}\x1b[0m";
  return d;
}

Lightbar::Lightbar(Server& s, const LightbarScreens& screens)
    : s_(s),
      screens_(screens),
      templates_(loadListTemplates(s, screens.Prefix, fallbackAreaTemplates().Row,
                                   fallbackAreaTemplates().Selected,
                                   fallbackAreaTemplates().Columns)),
      divider_(loadOptionalScreen(s, screens.Prefix + "-network.ans", fallbackAreaDivider())) {}

}  // namespace quorvalis::bbs
