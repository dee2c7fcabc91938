// Throughput of the screen toolkit on large inputs: interpreting an ANSI art
// screen into a grid and emitting its rows again, laying out templates with
// fill tokens, and wrapping a long message body.
#include <benchmark/benchmark.h>

#include <string>

#include "kit/ansi/grid.h"
#include "kit/ansi/layout.h"

using namespace quorvalis::ansi;

namespace {

// About 1000 rows of 79 columns: colour changes every few cells, box and
// shading bytes, cursor moves and a save/restore, as drawn by art editors.
std::string LargeAnsiScreen(int rows) {
  std::string s = "\x1b[2J\x1b[H";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 79; ++c) {
      if (c % 6 == 0)
        s += "\x1b[" + std::to_string((r + c) % 2) + ";" + std::to_string(30 + c % 8) + ";" +
             std::to_string(40 + r % 8) + "m";
      s += static_cast<char>(c % 5 == 0   ? 0xDB
                             : c % 5 == 1 ? 0xB1
                             : c % 5 == 2 ? 0xC4
                                          : 'a' + c % 26);
    }
    if (r % 50 == 0) s += "\x1b[s\x1b[3A\x1b[10C*\x1b[u";
    s += "\r\n";
  }
  return s;
}

std::string LargeTemplate(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "\x1b[1;36m{FILL:\xC4:3} Area " + std::to_string(i) + " {FILL:\xC4}\x1b[0m";
    s += " | subject {FILL: } | {FILL:.:5} end{FILL:=}\x1b[0m  \r\n";
  }
  return s;
}

void BM_ParseGridEncodeRows(benchmark::State& state) {
  const std::string screen = LargeAnsiScreen(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const Grid g = ParseGrid(screen, 80);
    std::string out = g.EncodeRows(0, g.Height);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size()));
}
BENCHMARK(BM_ParseGridEncodeRows)->Arg(1000);

void BM_ParseGrid(benchmark::State& state) {
  const std::string screen = LargeAnsiScreen(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseGrid(screen, 80));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size()));
}
BENCHMARK(BM_ParseGrid)->Arg(1000);

void BM_EncodeRowsWindow(benchmark::State& state) {
  const Grid g = ParseGrid(LargeAnsiScreen(1000), 80);
  int start = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.EncodeRows(start, start + 23));  // one scroll window
    start = (start + 23) % 977;
  }
}
BENCHMARK(BM_EncodeRowsWindow);

void BM_Layout(benchmark::State& state) {
  const std::string tmpl = LargeTemplate(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Layout(tmpl, 79));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tmpl.size()));
}
BENCHMARK(BM_Layout)->Arg(1000);

void BM_WrapText(benchmark::State& state) {
  std::string body;
  while (body.size() < 64 * 1024) body += "The quick brown fox jumps over the lazy dog again.\n";
  for (auto _ : state) benchmark::DoNotOptimize(WrapText(body, 79));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WrapText);

}  // namespace

BENCHMARK_MAIN();
