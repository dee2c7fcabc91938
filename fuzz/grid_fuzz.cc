// ParseGrid and EncodeRows on arbitrary text and widths: the grid keeps its
// shape and bounds, and re-reading the emitted rows of plain printable text
// gives the same cells.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/ansi/grid.h"

using namespace quorvalis::ansi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int width = static_cast<int16_t>(data[0] << 8 | data[1]);
  const int start = static_cast<int8_t>(data[2]);
  const std::string_view raw(reinterpret_cast<const char*>(data + 3), size - 3);
  const Grid g = ParseGrid(raw, width);
  if (g.Width < 1 || g.Width > kMaxGridWidth || g.Height < 1 || g.Height > kMaxGridRows)
    std::abort();
  if (g.Cells.size() != static_cast<size_t>(g.Width) * g.Height) std::abort();
  for (const Cell& c : g.Cells) {
    if (c.FG > 15 || c.BG > 15) std::abort();
  }
  const std::string all = g.EncodeRows(0, g.Height);
  (void)g.EncodeRows(start, start + data[2] % 40);
  if (all.size() < 4 || all.compare(all.size() - 4, 4, "\x1b[0m") != 0) std::abort();

  // A grid of printable bytes (and no bright background) survives a round trip through EncodeRows.
  bool printable = true;
  for (const Cell& c : g.Cells)
    printable = printable && c.Char >= 0x20 && c.Char != 0x7F && c.BG < 8;
  if (printable && g.Width < kMaxGridWidth) {
    const Grid again = ParseGrid(all, g.Width);
    for (int r = 0; r < again.Height && r < g.Height; ++r) {
      for (int col = 0; col < g.Width; ++col) {
        if (!(again.At(r, col) == g.At(r, col))) std::abort();
      }
    }
  }
  return 0;
}
