/*
 * Draws and drives the scrolling lists and readers. A draw function builds the whole screen as one
 * string fitted to the terminal's height, prints it once and returns the offset it used or the
 * largest one allowed, which the next step needs. NavigateList and RunReader repeat draw, read a
 * key, act; they handle movement themselves and hand other keys to a callback. Layouts come from
 * optional screen files with built-in fallbacks.
 */
#include "bbs/list.h"

#include <algorithm>

#include "base/format.h"
#include "kit/ansi/grid.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

ListTemplates LoadListTemplates(const Board& board, const std::string& prefix,
                                const std::string& row, const std::string& selected,
                                const std::string& columns) {
  return {board.loadOptionalScreen(prefix + "-row.ans", row),
          board.loadOptionalScreen(prefix + "-row-selected.ans", selected),
          board.loadOptionalScreen(prefix + "-columns.ans", columns)};
}

std::string MessageMetaTemplate(const std::string& label_colour, const std::string& rule_colour) {
  const std::string value = "\x1b[1;37m";
  return label_colour + "From:    " + value + "{FROM:-40}" + label_colour + " Date: " + value +
         "{DATE}\r\n" + label_colour + "To:      " + value + "{TO:-40}\r\n" + label_colour +
         "Subject: " + value + "{SUBJECT}\r\n" + rule_colour + std::string(79, '-') + "\x1b[0m";
}

// Moves the window just far enough to show the selected row: selected 20, offset 0, 17 lines and
// 30 rows give 4. The clamp to 0 must come last, because n - available is negative for a list
// shorter than the window.
int ListScrollOffset(int selected, int offset, int available, int n) {
  if (selected < offset) offset = selected;
  if (selected >= offset + available) offset = selected - available + 1;
  offset = std::min(offset, n - available);
  return std::max(offset, 0);
}

std::string RenderAreaListHeader(Visit& v, const std::string& screen,
                                 const std::string& area_name) {
  return v.RenderScreenHeader(screen, {{"BBSNAME", v.board().bbs_name}, {"AREANAME", area_name}},
                              "\x1b[2J\x1b[H" + AreaTitle(area_name));
}

// index counts from 0 and is shown from 1.
std::string RenderAreaReaderHeader(Visit& v, const std::string& screen,
                                   const std::string& area_name, const std::string& number_var,
                                   const std::string& count_var, int index, int total) {
  return v.RenderScreenHeader(screen,
                              {{"BBSNAME", v.board().bbs_name},
                               {"AREANAME", area_name},
                               {number_var, std::to_string(index + 1)},
                               {count_var, std::to_string(total)}},
                              AreaTitle(area_name));
}

// Holds two line feeds, which the row counts below take off the terminal's height.
std::string AreaTitle(const std::string& area_name) {
  return kReset + "\n" + Cyan() + ansi::SanitizeLine(area_name) + kReset + "\n";
}

// The 4 are the line holding the end of columns, the blank line, the status and the hint. A
// 24-line terminal with 2 line feeds in the header and 1 in columns leaves 17 rows. A tiny
// terminal still gets one row.
int ListAvailableRows(Terminal& t, const std::string& header, const std::string& columns) {
  const int available = t.Height() - CountLF(header) - CountLF(columns) - 4;
  return std::max(available, 1);
}

Result<int> DrawListScreen(Terminal& t, const ListScreen& screen, int offset) {
  std::string out = screen.header + kReset + screen.columns + "\r\n";
  const int available = ListAvailableRows(t, screen.header, screen.columns);
  const int n = screen.rows;
  if (screen.scroll == ListScroll::kKeepOffset) {
    offset = ListScrollOffset(screen.selected_row, offset, available, n);
  } else {
    // Ignores the offset passed in and puts the selected row on the bottom line once it lies
    // beyond the first window.
    offset = std::max(std::min(n - available, screen.selected_row - available + 1), 0);
  }
  const int end = std::min(n, offset + available);
  for (int i = offset; i < end; i++) out += screen.render_row(i) + "\r\n";
  // Blank lines fill a short list, so the hint stays on the terminal's last line.
  for (int i = 0; i < available - (end - offset); i++) out += "\r\n";
  std::string status = available < n ? Sprintf("-- %d-%d of %d --", offset + 1, end, n) : "";
  out += kReset + "\r\n" + White() + status + kReset + "\r\n" + White() + screen.hint + kReset;
  TRY(t.Print(out));
  return offset;
}

// Changes index and offset in place. kMoved means the key was handled, even at a limit where
// nothing changed. A new item starts at offset 0, and Next on the last item leaves both values
// alone and returns kPastLast.
ReaderKey ApplyReaderKey(const Key& k, int& index, int& offset, int max_offset, int last) {
  if (k.Type == KeyUp) {
    if (offset > 0) offset--;
  } else if (k.Type == KeyDown) {
    if (offset < max_offset) offset++;
  } else if (k.Type == KeyLeft || k.Type == KeyPageUp || IsCharKey(k, 'p')) {
    if (index > 0) {
      index--;
      offset = 0;
    }
  } else if (k.Type == KeyRight || k.Type == KeyPageDown || k.Type == KeyEnter ||
             IsCharKey(k, 'n')) {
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

// True means the caller wants to leave; after the action or an unrelated key it is false.
Result<bool> EmptyListKey(Terminal& t, char key, const std::function<Error()>& action) {
  Key k = TRY(t.ReadKey());
  if (IsCharKey(k, key)) {
    TRY(action());
  } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
    return true;
  }
  return false;
}

// Redraws before each key, so whatever on_key changed shows at once when it returns kStay. on_key
// does not get Up, Down, Escape or q, which are taken here first. last is the highest index, not
// the count.
Result<ListStep> NavigateList(Terminal& t, int& selected, int last,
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

const ListTemplates& FallbackAreaTemplates() {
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

const std::string& FallbackAreaDivider() {
  static const std::string d = "\x1b[1;35m-- {NETWORK} {FILL:-}\x1b[0m";
  return d;
}

// The screen files are read once here, not on each redraw.
Lightbar::Lightbar(const Board& board, const LightbarScreens& screens)
    : screens_(screens),
      templates_(LoadListTemplates(board, screens.prefix, FallbackAreaTemplates().row,
                                   FallbackAreaTemplates().selected,
                                   FallbackAreaTemplates().columns)),
      divider_(board.loadOptionalScreen(screens.prefix + "-network.ans", FallbackAreaDivider())) {}

// Returns the largest valid offset, not the one drawn; the clamp below does not reach the caller's
// copy.
Result<int> DrawBodyWindow(Terminal& t, const std::string& header, const std::string& meta,
                           const std::string& footer_template, std::string_view raw_body,
                           const std::string& hint, int offset) {
  std::string out = header + kReset + meta + "\r\n";
  // The 3 are the end of meta, the blank line and the footer's last line. The footer is counted
  // before its variables are filled in, so status and hint must not contain line breaks.
  int available = t.Height() - CountLF(header) - CountLF(meta) - CountLF(footer_template) - 3;
  if (available < 1) available = 1;

  std::string body(raw_body);
  bool grid_mode = ansi::IsPreformatted(body);
  ansi::Grid grid;
  std::vector<std::string> lines;
  int total = 0;
  // Preformatted bodies are laid out on a character grid to keep their positions; other text is
  // wrapped to the terminal's width.
  if (grid_mode) {
    grid = ansi::ParseGrid(body, t.Width());
    total = grid.Height;
  } else {
    lines = ansi::WrapText(body, t.Width());
    total = static_cast<int>(lines.size());
  }
  // 40 lines in a window of 17 give 23; a body that fits gives 0 and shows no status.
  int max_offset = std::max(total - available, 0);
  offset = std::clamp(offset, 0, max_offset);
  int end = std::min(total, offset + available);
  if (grid_mode) {
    // An empty body must not add a line end here, as the padding below already fills the whole
    // window.
    if (end > offset) out += grid.EncodeRows(offset, end) + "\r\n";
  } else {
    // Bodies come from anywhere: a flowed line shows its control bytes as
    // placeholders (the grid's rows do the same for preformatted bodies).
    for (int i = offset; i < end; i++) {
      out += kReset + ansi::SanitizeLine(lines[static_cast<size_t>(i)]) + "\r\n";
    }
  }
  for (int i = 0; i < available - (end - offset); i++) out += "\r\n";
  std::string status =
      max_offset > 0 ? Sprintf("-- line %d-%d of %d --", offset + 1, end, total) : "";
  out +=
      kReset + "\r\n" + ansi::Render(footer_template, {{"SCROLLSTATUS", status}, {"HINT", hint}});
  TRY(t.Print(out));
  return max_offset;
}

Result<int> DrawReaderScreen(Visit& v, const ReaderScreen& screen, int offset) {
  Terminal& t = v.terminal();
  const Board& board = v.board();
  // Rendered before the window is measured, because its line count is taken from the finished
  // text.
  std::string meta = ansi::RenderLayout(
      board.loadOptionalScreen(screen.prefix + "-meta.ans", screen.meta_fallback), screen.meta_vars,
      t.Width());
  std::string footer =
      board.loadOptionalScreen(screen.prefix + "-footer.ans", fallbackMsgReadFooter);
  return DrawBodyWindow(t, screen.header, meta, footer, screen.body, screen.hint, offset);
}

// mark runs before each draw, so again after mere scrolling; it must tolerate repeated calls for
// the same item.
Error RunReader(Terminal& t, int index, int last, const std::function<Error(int index)>& mark,
                const std::function<Result<int>(int index, int offset)>& draw,
                const std::function<Result<bool>(const Key& key, int index)>& on_other) {
  int offset = 0;
  for (;;) {
    TRY(mark(index));
    const int max_offset = TRY(draw(index, offset));
    // Without this an offset beyond the end would make the first Up presses seem to do nothing.
    offset = std::min(offset, max_offset);
    Key k = TRY(t.ReadKey());
    const ReaderKey r = ApplyReaderKey(k, index, offset, max_offset, last);
    if (r == ReaderKey::kQuit) return {};
    // kPastLast needs no action: the loop draws the last item again.
    if (r == ReaderKey::kOther && TRY(on_other(k, index))) return {};
  }
}

}  // namespace quorvalis::bbs
