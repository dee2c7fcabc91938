// Importing a network's nodelist of 20,000 lines (zones, regions, hosts,
// hubs and nodes with the usual flags): reading and parsing the file, and the
// whole import into the database as the mailer's worker does it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "applog/applog.h"
#include "base/files.h"
#include "base/format.h"
#include "db/db.h"
#include "nodelist/nodelist.h"
#include "testing/testing.h"

namespace {

using namespace quorvalis;

// Total length of the generated list, its leading comment line included but not the closing 0x1a
// byte, so 19,999 lines describe zones, hosts or nodes.
constexpr int kLines = 20'000;

std::string MakeNodelist() {
  std::ostringstream out;
  out << ";A FidoNet Nodelist for Friday, December 11, 2026 -- Day number 345 : 04711\r\n";
  int lines = 1;
  // Each loop tests the shared count, so the list stops exactly at kLines, even partway through a
  // host. A full zone takes 1 + 100 * 61 = 6,101 lines; three fit, and the fourth ends at net
  // 4028, node 47.
  for (int zone = 1; lines < kLines; zone++) {
    out << "Zone," << zone << ",Zone_" << zone << ",Somewhere,Zc_Name,-Unpublished-,300,CM,IBN\r\n";
    lines++;
    for (int host = 1; host <= 100 && lines < kLines; host++) {
      // With at most 100 hosts a zone, net numbers never collide: zone 1 has 1001 to 1100, zone 2
      // starts at 2001.
      int net = zone * 1000 + host;
      out << "Host," << net << ",Net_" << net << ",City,Nc_Name,-Unpublished-,300,CM,MO,INA:net"
          << net << ".example.org,IBN:24555\r\n";
      lines++;
      for (int node = 1; node <= 60 && lines < kLines; node++) {
        // Most nodes get an empty kind, so their line starts with a comma.
        const char* kind = node % 7 == 0 ? "Pvt" : node % 11 == 0 ? "Hold" : "";
        out << kind << ',' << node << ",The_Board_" << node << ",Some_Place,Jane_Doe_" << node
            << ",-Unpublished-,300,CM,XA,INA:bbs" << node << ".example.com,IBN,ITN:60177,U,ENC\r\n";
        lines++;
      }
    }
  }
  // The DOS end-of-file character, which closes the text without a line break.
  out << "\x1a";
  return out.str();
}

void Check(const Error& err, const char* what) {
  if (err.failed()) {
    std::fprintf(stderr, "nodelist_bench: %s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
}

void BM_ReadFile(benchmark::State& state) {
  testing::TempDir tmp;
  std::string path = tmp.Join("NODELIST.345");
  Check(WriteFile(path, MakeNodelist()), "write");
  std::size_t entries = 0;
  // Timing starts here, so generating and writing the file is not measured.
  for (auto _ : state) {
    auto r = nodelist::ReadFile("fidonet", "NODELIST.345", path);
    Check(r.err(), "read");
    entries = r->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sync of a new list: read, parse and replace the network's rows.
void BM_Import(benchmark::State& state) {
  // Declared before db and so destroyed after it, once the database is closed.
  testing::TempDir tmp;
  auto db = db::Open(tmp.Join("q.sqlite"));
  Check(db.err(), "open");
  std::string path = tmp.Join("NODELIST.345");
  Check(WriteFile(path, MakeNodelist()), "write");
  Check((*db)
            ->Run("INSERT INTO file_areas (tag, name, network) VALUES ('NODES', 'n', 'fidonet')")
            .err(),
        "area");
  // Takes the area's id from the row inserted above; without that row this would insert nothing
  // and report no error.
  Check((*db)
            ->Run("INSERT INTO files (area_id, filename, size_bytes, storage_path) SELECT id, "
                  "'NODELIST.345', 1, ? FROM file_areas WHERE tag = 'NODES'",
                  path)
            .err(),
        "file");
  applog::Logger log(nullptr, "bench");
  for (auto _ : state) {
    // The file stays the same between iterations, yet each must import it, hence the forced sync
    // and the check for exactly one import.
    auto [imported, err] = nodelist::Sync(**db, /*force=*/true, log);
    Check(err, "sync");
    if (imported != 1) std::exit(1);
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
