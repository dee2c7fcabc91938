// The full-screen editor, the callers' other choice beside the numbered line
// editor (editor.h) for posts, replies and netmail: the text fills the
// screen, the cursor moves with the arrow keys, Home/End and Page Up/Down,
// Backspace and Delete join lines, Insert switches to overwriting, lines wrap
// at word boundaries at the terminal's width, and a status line names the
// keys. Replying, a quote window offers the original's quoted lines to pick
// from (Ctrl-Q, or Q in Esc's menu). Ctrl-Z (or a line holding just /S)
// saves, Esc opens a small menu (save, abort, quote, continue). The text limits are the line
// editor's: a line no wider than the terminal, at most the configured number of lines.
//
// TextBuffer and QuoteWindow hold the state and the key handling, without a
// terminal, so they can be driven key by key; RunScreenEditor draws them on
// the caller's terminal, redrawing only the rows that changed, at whatever
// size the terminal reports (checked at every key) and in its charset (the
// text is CP437 bytes, one column each; the Terminal converts for UTF-8).
//
// Thread-safety: used by the caller-session thread only.
#pragma once

#include <string>
#include <vector>

#include "bbs/editor.h"
#include "bbs/terminal.h"
#include "bbs/visit.h"

namespace quorvalis::bbs {

// What a key did to the text.
enum class EditOutcome {
  kNone,     // handled (or ignored)
  kSave,     // Ctrl-Z, or Enter on a line holding just /S (that line is dropped)
  kMenu,     // Esc
  kQuote,    // Ctrl-Q: open the quote window
  kRedraw,   // Ctrl-L
  kRefused,  // the text is at its line limit
};

class TextBuffer {
 public:
  // width: the widest a line may be (at least 1); max_lines: the most lines
  // a key may grow the text to (at least 1).
  TextBuffer(int width, int max_lines);

  EditOutcome Apply(const Key& k);
  // Inserts whole lines above the cursor's line (control bytes shown as
  // placeholders, long lines wrapped); false, with nothing changed, when
  // they would take the text past its line limit.
  bool InsertLines(const std::vector<std::string>& lines);
  // Wraps every line again for a new width.
  void SetWidth(int width);

  const std::vector<std::string>& lines() const { return lines_; }
  int row() const { return row_; }
  int col() const { return col_; }
  bool overwrite() const { return overwrite_; }
  int width() const { return width_; }
  int max_lines() const { return max_lines_; }
  // Rows Page Up/Down move by.
  void SetPageRows(int rows) { page_rows_ = std::max(rows, 1); }
  // The text to save: the lines without the empty ones at the end; empty
  // when there is no text at all.
  std::vector<std::string> Text() const;

 private:
  void TypeChar(char c);
  // Wraps line r (and what it pushes down) to the width, keeping the cursor
  // on the character it was on.
  void Wrap(int r);
  void Clamp();
  // Removes the cursor's line (empties it when it is the only one).
  void DeleteLine();

  std::vector<std::string> lines_{""};
  int row_ = 0;
  int col_ = 0;
  bool overwrite_ = false;
  int width_;
  int max_lines_;
  int page_rows_ = 10;
};

// The quote window of a reply: the original's quoted lines, one of them
// current, any of them marked.
class QuoteWindow {
 public:
  enum class Outcome { kNone, kInsert, kClose };
  explicit QuoteWindow(std::vector<std::string> lines);

  // Up/Down, Page Up/Down, Home/End move; Space marks or unmarks the current
  // line and moves on; Enter inserts (kInsert); Esc or Ctrl-Q closes.
  Outcome Apply(const Key& k);
  // The marked lines in order, or the current line when none is marked.
  std::vector<std::string> Picked() const;
  void ClearMarks();

  const std::vector<std::string>& lines() const { return lines_; }
  bool marked(size_t i) const { return marked_[i]; }
  int current() const { return current_; }
  void SetPageRows(int rows) { page_rows_ = std::max(rows, 1); }

 private:
  std::vector<std::string> lines_;
  std::vector<bool> marked_;
  int current_ = 0;
  int page_rows_ = 5;
};

struct ScreenEditorOptions {
  std::string title;               // the top line, e.g. "Reply to Bob: Re: Hello"
  std::vector<std::string> quote;  // what the quote window offers; empty: none
  int max_lines = 1;
};

// Runs the editor on the whole screen until the caller saves or aborts.
Result<EditorResult> RunScreenEditor(Terminal& t, const ScreenEditorOptions& options);

// Writes a text in the caller's chosen editor: the line editor starting
// with the quote's lines, or the full-screen editor offering them in its
// quote window.
Result<EditorResult> EditText(Visit& v, const std::string& title, std::vector<std::string> quote,
                              int max_lines);

}  // namespace quorvalis::bbs
