// An ANSI interpreter that plays CP437 text with colour and cursor sequences
// into a grid of character cells, and emits chosen rows of a grid again as
// compact ANSI text. Readers use it to show ANSI art and preformatted bodies
// inside a scrolling window.
//
// Hostile input is bounded: the grid never grows beyond kMaxGridRows rows
// (cursor movement and line ends past the last row stay on it) and never
// gets wider than kMaxGridWidth columns, so one grid holds at most a few
// tens of megabytes whatever the text asks for.
//
// Thread-safety: ParseGrid is pure; a Grid belongs to the caller that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalis::ansi {

inline constexpr int kMaxGridRows = 10000;
inline constexpr int kMaxGridWidth = 1024;

// One screen position: a CP437 byte and its colours. FG 0-7 are the ANSI
// colours, 8-15 their bright forms; BG is 0-7, or 8-15 where reverse video
// moved a bright foreground to the background.
struct Cell {
  std::uint8_t Char = ' ';
  std::uint8_t FG = 7;
  std::uint8_t BG = 0;
  bool Blank() const { return Char == ' ' && FG == 7 && BG == 0; }
  bool operator==(const Cell&) const = default;
};

struct Grid {
  int Width = 0;
  int Height = 0;
  std::vector<Cell> Cells;  // row-major, Width * Height

  size_t index(int row, int col) const {
    return static_cast<size_t>(row) * static_cast<size_t>(Width) + static_cast<size_t>(col);
  }
  const Cell& At(int row, int col) const { return Cells[index(row, col)]; }
  // Appends blank rows until Height > row (row must be below kMaxGridRows).
  void growTo(int row);
  // Rows max(start,0) up to min(end,Height), CR LF between rows, colour
  // changes as ESC[b;fg;bgm, trailing blanks dropped, ending with ESC[0m.
  // Cells holding control bytes go out as printable placeholders (a tab as
  // a space), so the colour sequences are the only escapes in the result.
  std::string EncodeRows(int start, int end) const;
};

// Interprets raw CP437 text with ANSI sequences on a grid width columns wide
// (80 when width < 1). Never fails.
Grid ParseGrid(std::string_view raw, int width);

}  // namespace quorvalis::ansi
