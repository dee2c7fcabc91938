/*
 * Plays bytes through a cursor and a colour state into a grid that grows downwards, and writes
 * chosen rows back as ANSI text. ParseGrid keeps the cursor, the saved position, the pending wrap
 * and the colours as locals, and takes each piece of input as a sequence, a line end or a byte to
 * draw. Drawing needs its row to exist in Cells, so a move to a lower row goes through ClampRow
 * and then growTo before the next byte is drawn. EncodeRows works from the finished cells alone.
 */
#include "kit/ansi/grid.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::ansi {
namespace {

constexpr char kEsc = '\x1b';

// Only letters end a sequence; any other byte, even '~', counts as a parameter, so ESC[2~ab runs
// up to the 'a' and draws just b.
bool IsCSIFinal(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The parameters as a positive count; 1 when empty, unparsable or not positive.
std::int64_t ParsePositive(std::string_view s) {
  const std::optional<std::int64_t> v = ParseInt(s);
  return v && *v > 0 ? *v : 1;
}

std::int64_t parseSingleParam(std::string_view params) { return ParsePositive(params); }

// Row and column (counted from 1) of a cursor-position sequence, split at the
// first ";" only.
std::pair<std::int64_t, std::int64_t> parseCursorParams(std::string_view params) {
  const size_t semi = params.find(';');
  if (semi == std::string_view::npos) return {ParsePositive(params), 1};
  // For "1;3;4" the second part is "3;4", which is not a number, so the column becomes 1.
  return {ParsePositive(params.substr(0, semi)), ParsePositive(params.substr(semi + 1))};
}

struct htmlState {
  int baseFG = 7;
  int bg = 0;
  bool bold = false;
  bool underline = false;
  bool blink = false;
  bool reverse = false;

  // Bold is added on reading, not stored in baseFG, so 1;31 and 31;1 both give 9 and a later 22
  // returns to 1.
  int effectiveFG() const { return bold ? baseFG + 8 : baseFG; }
  Cell colors(std::uint8_t ch) const {
    const int fg = effectiveFG();
    return reverse ? Cell{ch, static_cast<std::uint8_t>(bg), static_cast<std::uint8_t>(fg)}
                   : Cell{ch, static_cast<std::uint8_t>(fg), static_cast<std::uint8_t>(bg)};
  }
};

void applySGR(htmlState& st, std::string_view params) {
  if (params.empty()) {
    st = htmlState{};
    return;
  }
  size_t pos = 0;
  for (;;) {
    const size_t semi = params.find(';', pos);
    const std::string_view part =
        params.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    if (const std::optional<std::int64_t> v = ParseInt(part)) {
      const std::int64_t n = *v;
      if (n == 0) {
        st = htmlState{};
      } else if (n == 1) {
        st.bold = true;
      } else if (n == 2 || n == 22) {
        st.bold = false;
      } else if (n == 4 || n == 24) {
        st.underline = n == 4;
      } else if (n == 5 || n == 25) {
        st.blink = n == 5;
      } else if (n == 7 || n == 27) {
        st.reverse = n == 7;
      } else if (n >= 30 && n <= 37) {
        st.baseFG = static_cast<int>(n - 30);
      } else if (n == 39) {
        st.baseFG = 7;
      } else if (n >= 40 && n <= 47) {
        st.bg = static_cast<int>(n - 40);
      } else if (n == 49) {
        st.bg = 0;
      }
    }
    if (semi == std::string_view::npos) return;
    pos = semi + 1;
  }
}

// Appends ESC[b;3f;4bm for the colours (b is 1 for a bright foreground).
void sgrFor(std::string& out, int fg, int bg) {
  // Both colours and the leading 0 or 1 are written each time, so no boldness carries over from an
  // earlier sequence: 9 on 4 becomes 1;31;44. A background of 8 or more goes out as its base
  // colour.
  const char seq[] = {'\x1b', '[', fg >= 8 ? '1' : '0',
                      ';',    '3', static_cast<char>('0' + fg % 8),
                      ';',    '4', static_cast<char>('0' + bg % 8),
                      'm'};
  out.append(seq, sizeof seq);
}

// Row arithmetic saturates at the grid's bound instead of overflowing.
int ClampRow(std::int64_t row) {
  return static_cast<int>(std::clamp<std::int64_t>(row, 0, kMaxGridRows - 1));
}

}  // namespace

void Grid::growTo(int row) {
  if (row < Height) return;
  // Width stays fixed while rows are appended, so existing cells keep their index; the new ones
  // are default Cells, which are blank.
  Cells.resize(static_cast<size_t>(row + 1) * static_cast<size_t>(Width));
  Height = row + 1;
}

Grid ParseGrid(std::string_view raw, int width) {
  if (width < 1) width = 80;
  width = std::min(width, kMaxGridWidth);
  Grid g;
  g.Width = width;
  // Row 0 must exist before the first byte is drawn; empty input therefore gives one blank row.
  g.growTo(0);

  int row = 0, col = 0, saved_row = 0, saved_col = 0;
  // Set after drawing in the last column, where col stays; the next drawn byte moves down first.
  // At width 3, "abc", CR LF, "d" thus gives two rows with no blank one between.
  bool pending_wrap = false;
  htmlState st;
  const auto next_row = [&] {
    // On the last allowed row this stays put, so further lines overwrite that row from column 0.
    row = ClampRow(std::int64_t{row} + 1);
    g.growTo(row);
    col = 0;
  };

  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    const char b = raw[i];
    if (b == kEsc && i + 1 < n && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < n && !IsCSIFinal(raw[j])) ++j;
      if (j >= n) break;  // unfinished sequence: nothing more to draw
      const std::string_view params = raw.substr(i + 2, j - i - 2);
      const char final = raw[j];
      i = j + 1;
      switch (final) {
        case 'A':
          row = ClampRow(std::int64_t{row} - parseSingleParam(params));
          pending_wrap = false;
          break;
        case 'B': {
          const std::int64_t down = parseSingleParam(params);
          // A large count is replaced before the addition, which could otherwise overflow 64 bits.
          row = ClampRow(down >= kMaxGridRows ? kMaxGridRows : row + down);
          g.growTo(row);
          pending_wrap = false;
          break;
        }
        case 'C': {
          const std::int64_t right = parseSingleParam(params);
          col = right >= width ? width - 1 : std::min(width - 1, col + static_cast<int>(right));
          pending_wrap = false;
          break;
        }
        case 'D': {
          const std::int64_t left = parseSingleParam(params);
          col = left >= col ? 0 : col - static_cast<int>(left);
          pending_wrap = false;
          break;
        }
        case 'H':
        case 'f': {
          const auto [r, c] = parseCursorParams(params);
          row = ClampRow(r - 1);
          g.growTo(row);
          col = static_cast<int>(std::clamp<std::int64_t>(c - 1, 0, width - 1));
          pending_wrap = false;
          break;
        }
        case 'J':
          if (params.empty() || params == "2") {
            // Height and the current colours stay; the cells become default blanks, whatever
            // background is set.
            std::fill(g.Cells.begin(), g.Cells.end(), Cell{});
            row = col = 0;
            pending_wrap = false;
          }
          break;
        case 'm':
          applySGR(st, params);
          break;
        case 's':
          saved_row = row;
          saved_col = col;
          break;
        case 'u':
          // No growTo is needed: rows are never removed, so a saved row still exists.
          row = saved_row;
          col = saved_col;
          pending_wrap = false;
          break;
        default:
          break;
      }
      continue;
    }
    if (b == '\n' || (b == '\r' && i + 1 < n && raw[i + 1] == '\n')) {
      next_row();
      pending_wrap = false;
      i += b == '\r' ? 2 : 1;
      continue;
    }
    if (b == '\r') {
      col = 0;
      pending_wrap = false;
      ++i;
      continue;
    }
    if (pending_wrap) {
      next_row();
      pending_wrap = false;
    }
    g.Cells[g.index(row, col)] = st.colors(static_cast<std::uint8_t>(b));
    if (col == width - 1) {
      pending_wrap = true;
    } else {
      ++col;
    }
    ++i;
  }
  return g;
}

std::string Grid::EncodeRows(int start, int end) const {
  std::string out;
  const int first = std::max(start, 0);
  const int last = std::min(end, Height);
  // The test keeps a negative row count from turning into a huge size_t.
  if (last > first) out.reserve(static_cast<size_t>(last - first) * (Width + 2) * 2);
  // No cell has colour -1, so the first cell written gets its colours stated.
  int sent_fg = -1, sent_bg = -1;
  for (int r = first; r < last; ++r) {
    // Blank() also requires the default colours, so a space on a red background is kept and ends
    // the trimming.
    int last_col = Width - 1;  // lastNonBlankCol
    while (last_col >= 0 && At(r, last_col).Blank()) --last_col;
    for (int c = 0; c <= last_col; ++c) {
      const Cell& cell = At(r, c);
      if (cell.FG != sent_fg || cell.BG != sent_bg) {
        sgrFor(out, cell.FG, cell.BG);
        sent_fg = cell.FG;
        sent_bg = cell.BG;
      }
      // A control byte drawn as a character (a lone ESC, BEL, SO...) would act
      // on the caller's terminal instead of showing; it goes out as a
      // placeholder of the same width.
      if (cell.Char == '\t') {
        out.push_back(' ');
      } else if (IsControlByte(cell.Char)) {
        out.push_back(kControlPlaceholder);
      } else {
        out.push_back(static_cast<char>(cell.Char));
      }
    }
    if (r != last - 1) out += "\r\n";
  }
  out += "\x1b[0m";
  return out;
}

}  // namespace quorvalis::ansi
