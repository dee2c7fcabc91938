// The nightly clean-up on a busy board's base: 1,000,000 messages in 200
// areas, a tenth of them past the 365-day retention, a quarter of them read
// by a caller. While it runs, a second connection (the bbs, as a separate
// process would) keeps posting; its longest wait for the write lock is what a
// caller would notice.
//
// Reported: the run's seconds and CPU, database size before and after, rows
// deleted, whether the file was compacted, and the poster's posts, failures,
// longest and 99th-percentile wait (and the same for posts made just before
// the run, with nothing else writing), and the largest the log file grew.
//
// The generated base is cached (QUORVALIS_BENCH_DIR, else the system's
// temporary directory) and copied to a working file for each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "maintenance/maintenance.h"
#include "message/message.h"

namespace {

using namespace quorvalis;
namespace fs = std::filesystem;

constexpr int kAreas = 200;  // the seeded 'general' area and 199 more
constexpr int kMessages = 1'000'000;
constexpr int kExpiredEvery = 10;  // one message in ten is 400 days old
constexpr int kReadEvery = 4;      // the caller has read one in four
constexpr const char* kCacheName = "quorvalis-maintenance-bench-v1.sqlite";

void Check(const Error& err, const char* what) {
  if (err.failed()) {
    std::fprintf(stderr, "maintenance_bench: %s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
}

template <class T>
T Must(Result<T> r, const char* what) {
  Check(r.err(), what);
  return std::move(*r);
}

std::string BenchDir() {
  const char* dir = std::getenv("QUORVALIS_BENCH_DIR");
  return dir && *dir ? dir : fs::temp_directory_path().string();
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double P99Millis(std::vector<std::int64_t> us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return static_cast<double>(us[us.size() * 99 / 100]) / 1000.0;
}

std::string BuildBase() {
  std::string path = (fs::path(BenchDir()) / kCacheName).string();
  if (fs::exists(path)) return path;
  std::string tmp = path + ".building";
  RemoveDatabase(tmp);
  {
    auto db = Must(db::Open(tmp), "open");
    Check(db->Transaction([&](db::Tx& tx) -> Error {
      TRY(tx.Run("INSERT INTO users (username, password_hash) VALUES ('reader', 'x')"));
      for (int a = 1; a < kAreas; a++) {
        TRY(tx.Run("INSERT INTO message_areas (tag, name) VALUES (?, ?)", Sprintf("area%03d", a),
                   Sprintf("Area %d", a)));
      }
      auto now = std::chrono::system_clock::now();
      const std::string body(400, 'x');
      for (int i = 0; i < kMessages; i++) {
        int days = i % kExpiredEvery == 0 ? 400 : 1 + i % 300;
        std::int64_t id = TRY(tx.Insert(
            "INSERT INTO messages (area_id, from_name, subject, body, msgid, posted_at) VALUES "
            "(?, 'Some One', 'A subject line', ?, ?, ?)",
            1 + i % kAreas, body, Sprintf("2:5020/1 %08x", i),
            FormatTimestamp(now - std::chrono::hours(24 * days) -
                            std::chrono::seconds(i % 86400))));
        if (i % kReadEvery == 0) {
          TRY(tx.Run("INSERT INTO message_reads (user_id, message_id) VALUES (1, ?)", id));
        }
      }
      return {};
    }),
          "fill");
    Check(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  fs::rename(tmp, path);
  return path;
}

void BM_NightlyRun(benchmark::State& state) {
  const std::string base = BuildBase();
  const std::string work =
      (fs::path(BenchDir()) / "quorvalis-maintenance-bench-work.sqlite").string();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDatabase(work);
    fs::copy_file(base, work);
    auto db = Must(db::Open(work), "open work copy");
    message::Store messages(*db);
    maintenance::Deps deps;
    deps.DB = db.get();
    deps.Messages = &messages;
    deps.DBPath = work;
    // The poster: its own connection, so the file locks between it and the
    // run are the ones two daemons meet.
    auto poster_db = Must(db::Open(work), "open poster");
    message::Store poster(*poster_db);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> posts{0}, failures{0}, longest_us{0};
    std::vector<std::int64_t> waits_us;  // the poster's own; read after join
    std::int64_t wal_peak = 0;           // largest log file the poster saw
    double poster_cpu = 0;
    // The same posts for a few seconds with nothing else writing: what the
    // machine's own load costs a post, to read the figures below against.
    std::vector<std::int64_t> idle_us;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until;) {
      auto t0 = std::chrono::steady_clock::now();
      Check(poster.PostMessage(1, 1, "All", "before the clean-up", "hello").err(), "idle post");
      idle_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto started = std::chrono::steady_clock::now();
    std::thread posting([&] {
      double cpu0 = CPUSeconds();
      // Bounded: stops with the run or after an hour of posts.
      for (int i = 0; i < 3'600'000 && !done.load(); i++) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = poster.PostMessage(1, 1, "All", "during the clean-up", "hello");
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (m.ok()) {
          posts++;
        } else {
          failures++;
        }
        waits_us.push_back(us);
        std::error_code ec;
        auto wal = fs::file_size(work + "-wal", ec);
        if (!ec && static_cast<std::int64_t>(wal) > wal_peak) wal_peak = static_cast<std::int64_t>(wal);
        if (us > longest_us.load()) longest_us = us;
        if (us > 500'000) {
          std::fprintf(stderr, "maintenance_bench: a post waited %.2f s, %.1f s into the run\n",
                       static_cast<double>(us) / 1e6,
                       std::chrono::duration<double>(t0 - started).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      poster_cpu = CPUSeconds() - cpu0;
    });
    state.ResumeTiming();

    double cpu0 = CPUSeconds();
    config::MaintenanceConfig m;
    maintenance::Report r = maintenance::Run(Context(), deps, m, false);
    std::fprintf(stderr, "maintenance_bench: run ended %.1f s in\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    double cpu = CPUSeconds() - cpu0;

    state.PauseTiming();
    done = true;
    posting.join();
    for (const std::string& e : r.Errors)
      std::fprintf(stderr, "maintenance_bench: %s\n", e.c_str());
    state.counters["seconds"] = r.Seconds;
    state.counters["run_cpu_s"] = cpu;
    state.counters["deleted"] = static_cast<double>(r.Messages);
    state.counters["db_mb_before"] = static_cast<double>(r.DBBytesBefore) / 1048576.0;
    state.counters["db_mb_after"] = static_cast<double>(r.DBBytesAfter) / 1048576.0;
    state.counters["compacted"] = r.Vacuumed ? 1 : 0;
    state.counters["poster_posts"] = static_cast<double>(posts.load());
    state.counters["poster_failures"] = static_cast<double>(failures.load());
    state.counters["poster_longest_wait_ms"] = static_cast<double>(longest_us.load()) / 1000.0;
    state.counters["poster_p99_wait_ms"] = P99Millis(waits_us);
    state.counters["idle_p99_wait_ms"] = P99Millis(idle_us);
    state.counters["idle_longest_wait_ms"] =
        static_cast<double>(*std::max_element(idle_us.begin(), idle_us.end())) / 1000.0;
    state.counters["poster_cpu_s"] = poster_cpu;
    state.counters["wal_peak_mb"] = static_cast<double>(wal_peak) / 1048576.0;
    poster_db->Close();
    db->Close();
    RemoveDatabase(work);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NightlyRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
