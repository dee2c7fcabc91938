/*
 * Lets a caller write a text on the whole terminal, or hands over to the line editor when the
 * account has not chosen the full screen. Each key goes to the quote window while that is open and
 * otherwise to the text buffer, whose outcome tells the main loop to save, ask, open the quotes or
 * show a notice. The screen is composed anew from that state before each key is read, and the rows
 * that differ from those last sent go out. Composing also sets the page heights that the next Page
 * Up or Page Down uses.
 */
#include "bbs/screen_editor.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/visit.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

namespace {

// A control key's code is its letter's place in the alphabet: L is 12, Q is 17, Y is 25 and Z is
// 26. Tab is Ctrl-I, hence 9.
constexpr char kCtrlL = 12;
constexpr char kCtrlQ = 17;
constexpr char kCtrlY = 25;
constexpr char kCtrlZ = 26;
constexpr char kTab = 9;
constexpr int kTabStop = 8;
// Title, one text row, the quote window's bar and one of its rows, status.
constexpr int kMinRows = 5;

bool IsCtrl(const Key& k, char c) {
  return k.Type == KeyControl && k.Rune == static_cast<char32_t>(c);
}

// At most width bytes of text (one column each).
std::string Fit(std::string_view text, int width) {
  // A negative width is raised to 0 first, since the cast to size_t would turn it into a huge
  // count.
  return std::string(text.substr(0, static_cast<size_t>(std::max(width, 0))));
}

// Cutting first keeps the subtraction below from wrapping round. width must not be negative here.
std::string Pad(std::string text, int width) {
  text = Fit(text, width);
  text.append(static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

}  // namespace

TextBuffer::TextBuffer(int width, int max_lines)
    : width_(std::max(width, 1)), max_lines_(std::max(max_lines, 1)) {}

// The row is settled first, because the column's limit is the length of that row's line. lines_
// must hold at least one line, or the upper bound would fall below 0.
void TextBuffer::Clamp() {
  row_ = std::clamp(row_, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(col_, 0, static_cast<int>(lines_[row_].size()));
}

// Splits line r until the rest fits, and does not join short lines. With width 10, "hello brave"
// has its last usable space at 5, giving "hello" and "brave"; the space is dropped, and a cursor
// at column 11 lands at 11 - 6 = 5 on the next row. The search includes position width itself, so
// a space just after a full line can end it.
void TextBuffer::Wrap(int r) {
  const auto width = static_cast<size_t>(width_);
  while (lines_[r].size() > width) {
    std::string& line = lines_[r];
    // The last space that can end this line; a word wider than the line is cut.
    size_t cut = line.rfind(' ', width);
    size_t tail_from = cut + 1;
    // A space at position 0 would leave an empty line, so it is treated like no space at all: the
    // line is cut at the width and no character is dropped.
    if (cut == std::string::npos || cut == 0) cut = tail_from = width;
    std::string tail = line.substr(tail_from);
    line.resize(cut);
    // The insert may move the vector's storage, so line must not be used after this; the next
    // round looks it up again.
    lines_.insert(lines_.begin() + r + 1, std::move(tail));
    // A cursor exactly at the cut stays at the end of the upper line. If it was already further
    // down, the new line pushes it down by one row.
    if (row_ == r && col_ > static_cast<int>(cut)) {
      row_ = r + 1;
      col_ = std::max(col_ - static_cast<int>(tail_from), 0);
    } else if (row_ > r) {
      row_++;
    }
    r++;
  }
}

// The size is read afresh each round, since Wrap adds lines. The line limit is not applied, so a
// narrower terminal may leave more lines than max_lines_ and no text is lost.
void TextBuffer::SetWidth(int width) {
  width_ = std::max(width, 1);
  for (size_t r = 0; r < lines_.size(); r++) Wrap(static_cast<int>(r));
  Clamp();
}

void TextBuffer::TypeChar(char c) {
  std::string& line = lines_[row_];
  // At the end of a line there is nothing to replace, so overwriting falls back to inserting.
  if (overwrite_ && col_ < static_cast<int>(line.size())) {
    line[col_] = c;
  } else {
    line.insert(line.begin() + col_, c);
  }
  // The cursor moves before the wrap, so that Wrap can carry it along with the character just
  // typed.
  col_++;
  Wrap(row_);
}

void TextBuffer::DeleteLine() {
  if (lines_.size() > 1) {
    lines_.erase(lines_.begin() + row_);
  } else {
    lines_[row_].clear();
  }
  // Deleting the last line leaves row_ one past the end; this moves it to the new last line and
  // fits the column to it.
  Clamp();
}

// Keys that may add lines return through grown(), which checks the limit; vertical moves leave the
// switch to be clamped at the end. The copy of the text must be taken before the key changes
// anything.
EditOutcome TextBuffer::Apply(const Key& k) {
  // What may grow the text is undone when it would pass the line limit.
  auto grown = [this, before = lines_, row = row_, col = col_]() mutable {
    // A text already over the limit, as after a resize, can still be edited while it does not
    // grow: with a limit of 5 and 6 lines, a key that leaves 6 passes and one that makes 7 is
    // undone.
    if (static_cast<int>(lines_.size()) <= std::max(max_lines_, static_cast<int>(before.size()))) {
      return EditOutcome::kNone;
    }
    lines_ = std::move(before);
    row_ = row;
    col_ = col;
    return EditOutcome::kRefused;
  };
  std::string& line = lines_[row_];
  const int len = static_cast<int>(line.size());
  switch (k.Type) {
    case KeyChar:
      TypeChar(static_cast<char>(k.Rune));
      return grown();
    case KeyEnter: {
      // Case and surrounding blanks are ignored, so " /s " saves too, wherever the cursor is on
      // that line. The line goes first, to keep the command out of the saved text.
      if (ToUpper(TrimSpace(line)) == "/S") {
        DeleteLine();
        return EditOutcome::kSave;
      }
      // The tail is copied before the line is shortened, and line is not used after the insert,
      // which may move the storage.
      std::string tail = line.substr(col_);
      line.resize(col_);
      lines_.insert(lines_.begin() + row_ + 1, std::move(tail));
      row_++;
      col_ = 0;
      return grown();
    }
    case KeyBackspace:
      if (col_ > 0) {
        line.erase(col_ - 1, 1);
        col_--;
      } else if (row_ > 0) {
        // The old length of the upper line is the joint, and must be noted before the text is
        // appended.
        col_ = static_cast<int>(lines_[row_ - 1].size());
        lines_[row_ - 1] += line;
        lines_.erase(lines_.begin() + row_);
        row_--;
        Wrap(row_);  // a joined line may wrap into more lines than it had
      }
      return grown();
    case KeyDelete:
      if (col_ < len) {
        // The cursor's column is left alone; at the end of a line the next line is pulled up
        // behind it.
        line.erase(col_, 1);
      } else if (row_ + 1 < static_cast<int>(lines_.size())) {
        line += lines_[row_ + 1];
        lines_.erase(lines_.begin() + row_ + 1);
        Wrap(row_);
      }
      return grown();
    case KeyLeft:
      if (col_ > 0) {
        col_--;
      } else if (row_ > 0) {
        row_--;
        col_ = static_cast<int>(lines_[row_].size());
      }
      return EditOutcome::kNone;
    case KeyRight:
      if (col_ < len) {
        col_++;
      } else if (row_ + 1 < static_cast<int>(lines_.size())) {
        row_++;
        col_ = 0;
      }
      return EditOutcome::kNone;
    // The vertical moves may step outside the text here, as Clamp below brings them back. The
    // column is really shortened on a short line, not remembered for the next longer one.
    case KeyUp:
      row_--;
      break;
    case KeyDown:
      row_++;
      break;
    case KeyPageUp:
      row_ -= page_rows_;
      break;
    case KeyPageDown:
      row_ += page_rows_;
      break;
    case KeyHome:
      col_ = 0;
      return EditOutcome::kNone;
    case KeyEnd:
      col_ = len;
      return EditOutcome::kNone;
    case KeyInsert:
      overwrite_ = !overwrite_;
      return EditOutcome::kNone;
    case KeyEscape:
      return EditOutcome::kMenu;
    case KeyControl:
      if (IsCtrl(k, kCtrlZ)) return EditOutcome::kSave;
      if (IsCtrl(k, kCtrlQ)) return EditOutcome::kQuote;
      if (IsCtrl(k, kCtrlL)) return EditOutcome::kRedraw;
      if (IsCtrl(k, kTab)) {
        // Types at least one space, so a tab from column 2 stops at 8 and one from 8 goes on to
        // 16. When overwriting, the spaces replace what is there. A wrap that puts the cursor at
        // column 0 ends the loop as well.
        do TypeChar(' ');
        while (col_ % kTabStop != 0 && col_ < width_);
        return grown();
      }
      if (IsCtrl(k, kCtrlY)) DeleteLine();
      return EditOutcome::kNone;
    default:
      return EditOutcome::kNone;
  }
  Clamp();  // the vertical moves keep the column where the line allows
  return EditOutcome::kNone;
}

bool TextBuffer::InsertLines(const std::vector<std::string>& lines) {
  const std::vector<std::string> before = lines_;
  const int row = row_, col = col_;
  const int first = row_;
  for (size_t i = 0; i < lines.size(); i++) {
    // Cleaned before wrapping, so that the width is measured on the text that will be shown.
    lines_.insert(lines_.begin() + first + static_cast<int>(i), ansi::SanitizeLine(lines[i]));
  }
  // row_ is moved before the wrapping: it is the loop's end, and Wrap raises it for each line it
  // adds, so the pieces of a split line are visited too.
  row_ += static_cast<int>(lines.size());
  // Each inserted line wraps where it is; the cursor's line moves down with it.
  for (int r = first; r < row_; r++) Wrap(r);
  if (static_cast<int>(lines_.size()) > std::max(max_lines_, static_cast<int>(before.size()))) {
    lines_ = before;
    row_ = row;
    col_ = col;
    return false;
  }
  return true;
}

std::vector<std::string> TextBuffer::Text() const {
  // Works on a copy, so the editor can go on after a failed save. A line holding just spaces is
  // not empty and stays.
  std::vector<std::string> text = lines_;
  while (!text.empty() && text.back().empty()) text.pop_back();
  return text;
}

// marked_ takes its size from lines_, as the parameter has been moved from by then; this relies on
// lines_ being declared first.
QuoteWindow::QuoteWindow(std::vector<std::string> lines)
    : lines_(std::move(lines)), marked_(lines_.size(), false) {}

QuoteWindow::Outcome QuoteWindow::Apply(const Key& k) {
  // Held at 0 for an empty window, so that the clamp below has a valid range.
  const int last = std::max(static_cast<int>(lines_.size()) - 1, 0);
  switch (k.Type) {
    case KeyUp:
      current_--;
      break;
    case KeyDown:
      current_++;
      break;
    case KeyPageUp:
      current_ -= page_rows_;
      break;
    case KeyPageDown:
      current_ += page_rows_;
      break;
    case KeyHome:
      current_ = 0;
      break;
    case KeyEnd:
      current_ = last;
      break;
    case KeyChar:
      if (k.Rune == ' ' && !lines_.empty()) {
        // current_ was clamped after the previous key, so it is a valid index whenever there are
        // lines. Marking the last line steps past it and is clamped back.
        marked_[current_] = !marked_[current_];
        current_++;
      }
      break;
    case KeyEnter:
      return lines_.empty() ? Outcome::kClose : Outcome::kInsert;
    case KeyEscape:
      return Outcome::kClose;
    case KeyControl:
      if (IsCtrl(k, kCtrlQ)) return Outcome::kClose;
      break;
    default:
      break;
  }
  current_ = std::clamp(current_, 0, last);
  return Outcome::kNone;
}

// Goes through the lines from the top, so the order in which they were marked does not matter.
std::vector<std::string> QuoteWindow::Picked() const {
  std::vector<std::string> picked;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (marked_[i]) picked.push_back(lines_[i]);
  }
  if (picked.empty() && !lines_.empty()) picked.push_back(lines_[current_]);
  return picked;
}

void QuoteWindow::ClearMarks() { marked_.assign(lines_.size(), false); }

namespace {

// The editor on the caller's screen: what is shown, and the rows redrawn
// when they change.
class EditorScreen {
 public:
  EditorScreen(Terminal& t, const ScreenEditorOptions& options)
      : t_(t), options_(options), text_(t.Width(), options.max_lines) {
    Measure();
  }

  Result<EditorResult> Run() {
    for (;;) {
      TRY(Draw());
      // Cleared after it has been drawn: the notice stays on the terminal until the drawing that
      // follows the next key.
      status_.clear();
      const Key k = TRY(t_.ReadEditorKey());
      // A resize (Telnet NAWS, an SSH window change) shows at the next key.
      if (t_.Width() != width_ || std::max(t_.Height(), kMinRows) != height_) {
        Measure();
        // Done before the key is applied, so that a typed character wraps at the new width.
        text_.SetWidth(width_);
      }
      if (quote_) {
        HandleQuoteKey(k);
        continue;
      }
      switch (text_.Apply(k)) {
        case EditOutcome::kNone:
          break;
        case EditOutcome::kSave:
          // With nothing to save, TrySave returns nullopt and leaves a notice, and the loop goes
          // on.
          if (auto saved = TrySave()) return Finish(std::move(*saved), true);
          break;
        case EditOutcome::kMenu:
          switch (TRY(Menu())) {
            case MenuChoice::kSave:
              if (auto saved = TrySave()) return Finish(std::move(*saved), true);
              break;
            case MenuChoice::kAbort:
              return Finish({}, false);
            case MenuChoice::kQuote:
              OpenQuote();
              break;
            case MenuChoice::kContinue:
              break;
          }
          break;
        case EditOutcome::kQuote:
          OpenQuote();
          break;
        case EditOutcome::kRedraw:
          Measure();
          break;
        case EditOutcome::kRefused:
          RefuseAtLimit();
          break;
      }
    }
  }

 private:
  void Measure() {
    width_ = t_.Width();
    height_ = std::max(t_.Height(), kMinRows);
    // Composed rows start with a reset sequence, so a lone zero byte matches none of them.
    shown_.assign(static_cast<size_t>(height_), std::string(1, '\0'));  // all redrawn
    clear_ = true;
  }

  // Title, bar and status take three rows, and the quotes get half of the rest. A height of 24
  // gives 10 quote rows and 11 text rows; the minimum of 5 gives one of each.
  int QuoteRows() const { return quote_ ? std::max((height_ - 3) / 2, 1) : 0; }
  int TextRows() const { return height_ - 2 - (quote_ ? QuoteRows() + 1 : 0); }

  void RefuseAtLimit() {
    status_ = Red() + Sprintf("The message is at its limit of %d lines.", text_.max_lines());
  }

  std::optional<std::vector<std::string>> TrySave() {
    std::vector<std::string> text = text_.Text();
    if (text.empty()) {
      status_ = Red() + "Message is empty; nothing to save.";
      return std::nullopt;
    }
    return text;
  }

  Result<EditorResult> Finish(std::vector<std::string> lines, bool saved) {
    TRY(t_.Print("\x1b[2J\x1b[H" + kReset));
    return EditorResult{std::move(lines), saved};
  }

  void OpenQuote() {
    if (options_.quote.empty()) {
      status_ = Red() + "There is nothing to quote.";
    } else {
      // The window gets its own copy of the quotes, so each opening starts at the first line with
      // no marks.
      quote_.emplace(options_.quote);
    }
  }

  enum class MenuChoice { kSave, kAbort, kQuote, kContinue };
  // Esc's menu on the status line; any other key goes on writing.
  Result<MenuChoice> Menu() {
    question_ = options_.quote.empty() ? "Save, Abort or Continue? (S/A/C) "
                                       : "Save, Abort, Quote or Continue? (S/A/Q/C) ";
    // The error is kept aside until question_ is cleared, so that the question does not stay set
    // when drawing fails.
    Error drawn = Draw();
    question_.clear();
    TRY(drawn);
    const Key k = TRY(t_.ReadEditorKey());
    if (IsCharKey(k, 's')) return MenuChoice::kSave;
    if (IsCharKey(k, 'a')) return MenuChoice::kAbort;
    if (IsCharKey(k, 'q')) return MenuChoice::kQuote;
    return MenuChoice::kContinue;
  }

  void HandleQuoteKey(const Key& k) {
    switch (quote_->Apply(k)) {
      case QuoteWindow::Outcome::kNone:
        return;
      case QuoteWindow::Outcome::kClose:
        quote_.reset();
        return;
      case QuoteWindow::Outcome::kInsert:
        // When the lines do not fit, the window stays open with its marks, and the caller can pick
        // fewer.
        if (!text_.InsertLines(quote_->Picked())) {
          RefuseAtLimit();
          return;
        }
        quote_.reset();
        return;
    }
  }

  std::string StatusKeys() const {
    std::string keys = " Ctrl-Z save  Esc menu";
    if (!options_.quote.empty()) keys += "  Ctrl-Q quote";
    keys += text_.overwrite() ? "  Ins: overwrite" : "  Ins: insert";
    keys += Sprintf("  %d:%d", text_.row() + 1, text_.col() + 1);
    return keys;
  }

  // The rows of the screen as they should look now; sets the cursor.
  std::vector<std::string> Compose() {
    std::vector<std::string> rows(static_cast<size_t>(height_));
    rows[0] = kReset + Cyan() + Fit(ansi::SanitizeLine(options_.title), width_) + kReset;
    const int text_rows = TextRows();
    text_.SetPageRows(text_rows);
    // Scrolls just far enough to show the cursor: with 22 text rows, top_ at 0 and the cursor on
    // row 22, top_ becomes 1.
    if (text_.row() < top_) top_ = text_.row();
    if (text_.row() >= top_ + text_rows) top_ = text_.row() - text_rows + 1;
    const auto& lines = text_.lines();
    top_ = std::clamp(top_, 0, std::max(static_cast<int>(lines.size()) - 1, 0));
    for (int i = 0; i < text_rows; i++) {
      const size_t at = static_cast<size_t>(top_ + i);
      rows[static_cast<size_t>(1 + i)] = kReset + (at < lines.size() ? lines[at] : "");
    }
    // Terminal rows count from 1 and the title takes the first, so text starts on row 2.
    cursor_row_ = 2 + text_.row() - top_;
    cursor_col_ = text_.col() + 1;
    if (quote_) {
      const int bar = 1 + text_rows;
      rows[static_cast<size_t>(bar)] =
          kReset + "\x1b[0;30;46m" +
          Pad(" Quote: Up/Down move  Space mark  Enter insert  Esc close", width_) + kReset;
      const int quote_rows = QuoteRows();
      quote_->SetPageRows(quote_rows);
      const int current = quote_->current();
      // quote_top_ outlives a closed window; a newly opened one has current 0, which pulls it back
      // to the top.
      if (current < quote_top_) quote_top_ = current;
      if (current >= quote_top_ + quote_rows) quote_top_ = current - quote_rows + 1;
      for (int i = 0; i < quote_rows; i++) {
        const size_t at = static_cast<size_t>(quote_top_ + i);
        std::string row = kReset;
        if (at < quote_->lines().size()) {
          // The mark takes one column, so the text gets one less than the width.
          std::string shown = (quote_->marked(at) ? "*" : " ") +
                              Fit(ansi::SanitizeLine(quote_->lines()[at]), width_ - 1);
          row += static_cast<int>(at) == current ? "\x1b[7m" + shown + kReset : shown;
        }
        rows[static_cast<size_t>(bar + 1 + i)] = row;
      }
      cursor_row_ = bar + 2 + current - quote_top_;
      cursor_col_ = 1;
    }
    if (!question_.empty()) {
      // Colours are added outside Fit, which counts every byte as a column.
      rows.back() = kReset + " " + Yellow() + Fit(question_, width_ - 1) + kReset;
      cursor_row_ = height_;
      cursor_col_ = std::min(2 + static_cast<int>(question_.size()), width_ + 1);
    } else if (!status_.empty()) {
      rows.back() = kReset + " " + status_ + kReset;
    } else {
      rows.back() = kReset + "\x1b[0;30;47m" + Pad(StatusKeys(), width_) + kReset;
    }
    return rows;
  }

  Error Draw() {
    std::vector<std::string> rows = Compose();
    std::string out;
    if (clear_) out += kReset + "\x1b[2J";
    clear_ = false;
    for (size_t i = 0; i < rows.size(); i++) {
      if (rows[i] == shown_[i]) continue;
      // Erasing to the end of the row removes what a longer earlier row left behind.
      out += Sprintf("\x1b[%d;1H", static_cast<int>(i + 1)) + rows[i] + "\x1b[K";
      shown_[i] = rows[i];
    }
    // Sent last, because writing rows moves the terminal's cursor.
    out += Sprintf("\x1b[%d;%dH", cursor_row_, cursor_col_);
    return t_.Print(out);
  }

  Terminal& t_;
  // Held by reference, so the options must outlive Run. The temporary that EditText passes lives
  // until its return expression is done.
  const ScreenEditorOptions& options_;
  TextBuffer text_;
  std::optional<QuoteWindow> quote_;
  int width_ = 0;
  int height_ = 0;
  int top_ = 0;
  int quote_top_ = 0;
  int cursor_row_ = 2;
  int cursor_col_ = 1;
  bool clear_ = true;
  std::vector<std::string> shown_;
  std::string status_;    // a notice in place of the keys, until the next key
  std::string question_;  // Esc's menu, while it waits for its answer
};

}  // namespace

Result<EditorResult> RunScreenEditor(Terminal& t, const ScreenEditorOptions& options) {
  return EditorScreen(t, options).Run();
}

Result<EditorResult> EditText(Visit& v, const std::string& title, std::vector<std::string> quote,
                              int max_lines) {
  if (!v.account().FullScreenEditor)
    return runLineEditor(v.terminal(), std::move(quote), max_lines);
  return RunScreenEditor(v.terminal(), {title, std::move(quote), max_lines});
}

}  // namespace quorvalis::bbs
