// How long one activity-log line's formatting takes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/format.h"

// The result goes through DoNotOptimize, since the compiler could otherwise drop an unused string
// and the loop would no longer time the whole formatting.
static void BM_SprintfLogLine(benchmark::State& state) {
  using namespace std::chrono_literals;
  for (auto _ : state) {
    auto s = quorvalis::Sprintf("polled %s (%s): sent %d netmail, %d echomail in %v", "21:1/100",
                                "hub.example:24554", 3, 14, 90s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfLogLine);
BENCHMARK_MAIN();
