// The message base at the size of a busy board: 200 areas, 1,000,000
// messages, and a caller who has read 500,000 of them. Measures what a caller
// waits for (area lightbar, a 20,000-message area, mail to them, marking an
// area read) and how fast the tosser stores echomail.
//
// The generated database is cached (QUORVALIS_BENCH_DIR, else the system's
// temporary directory) and copied to a working file for each run, so every
// run starts from the same base.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "message/message.h"

namespace {

using namespace quorvalis;
namespace fs = std::filesystem;

constexpr int kAreas = 200;  // the seeded 'general' area and 199 more
constexpr int kMessages = 1'000'000;
constexpr int kBigAreaEvery = 50;  // every 50th message goes to the big area: 20,000
constexpr int kUsers = 10;
constexpr std::int64_t kCaller = 1;  // user id of the caller whose view is measured
constexpr const char* kCacheName = "quorvalis-message-bench-v1.sqlite";

// A message is read by the caller when its block of 50 is even: exactly half
// of the base, and half of every area.
bool ReadByCaller(int i) { return (i / kBigAreaEvery) % 2 == 0; }

void Check(const Error& err, const char* what) {
  if (err.failed()) {
    std::fprintf(stderr, "message_bench: %s: %s\n", what, err.Text().c_str());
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

// Builds the base in one transaction with one prepared statement per table.
void Generate(const std::string& path) {
  std::fprintf(stderr, "message_bench: generating %s (once)...\n", path.c_str());
  auto started = std::chrono::steady_clock::now();
  RemoveDatabase(path);
  auto db = Must(db::Open(path), "open");
  Check(db->Transaction([&](db::Tx& tx) -> Error {
    for (int u = 1; u <= kUsers; u++) {
      TRY(tx.Run("INSERT INTO users (id, username, real_name, password_hash) VALUES (?, ?, ?, 'x')",
                 u, u == kCaller ? std::string("caller") : Sprintf("user%d", u),
                 u == kCaller ? std::string("Carl Caller") : Sprintf("User %d", u)));
    }
    std::vector<std::int64_t> areas;
    TRY(tx.Query("SELECT id FROM message_areas",
                 [&](const db::Row& r) { areas.push_back(r.Int(0)); }));
    const char* networks[] = {"", "fsxNet", "FidoNet", "Amiga"};
    for (int a = static_cast<int>(areas.size()); a < kAreas; a++) {
      std::string tag = a == 1 ? std::string("BIG") : Sprintf("AREA%03d", a);
      areas.push_back(
          TRY(tx.Insert("INSERT INTO message_areas (tag, name, description, network, sort_order) "
                        "VALUES (?, ?, ?, ?, ?)",
                        tag, "Area " + tag, "generated", networks[a % 4], a % 7)));
    }
    std::int64_t big = areas[1];
    std::vector<std::int64_t> others;
    for (std::int64_t id : areas) {
      if (id != big) others.push_back(id);
    }

    db::Stmt msg =
        TRY(tx.Prepare("INSERT INTO messages (id, area_id, from_user_id, from_name, to_name, "
                       "subject, body, msgid, "
                       "posted_at, sent_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const std::string text =
        "This is a generated message of about the length an average echomail\n"
        "message has. It talks about nothing in particular, quotes nobody and\n"
        "asks no question, but it fills a few lines of text like real mail.\n\n"
        "--- Quorvalis\n * Origin: A board far away (21:1/100)\n";
    const auto start = std::chrono::system_clock::from_time_t(1577836800);  // 2020-01-01
    int other_index = 0;
    for (int i = 0; i < kMessages; i++) {
      std::int64_t area = i % kBigAreaEvery == 0 ? big : others[other_index++ % others.size()];
      bool local = i % 20 == 0;
      std::optional<std::int64_t> author;
      std::string from_name, msgid, body = text;
      if (local) {
        author = 1 + (i / 20) % kUsers;
      } else {
        from_name = Sprintf("Remote %d", i % 997);
        msgid = Sprintf("21:1/100 %08x", i);
        body += "SEEN-BY: 1/100 1/101 3/100 5020/1042\n\x01PATH: 1/100\n";
      }
      std::string to = i % 997 == 0 ? "Caller" : (i % 1999 == 0 ? "carl caller" : "All");
      std::string posted = FormatTimestamp(start + std::chrono::seconds(60LL * i));
      std::optional<std::string> sent;
      if (local && i < kMessages - 2000) sent = posted;
      msg.Reset();
      msg.BindAll(std::int64_t{i + 1}, area, author, from_name, to, Sprintf("Subject %d", i % 5000),
                  body, msgid, posted, sent);
      while (TRY(msg.Step())) {
      }
    }
    db::Stmt read =
        TRY(tx.Prepare("INSERT INTO message_reads (user_id, message_id) VALUES (?, ?)"));
    for (int i = 0; i < kMessages; i++) {
      if (!ReadByCaller(i)) continue;
      read.Reset();
      read.BindAll(kCaller, std::int64_t{i + 1});
      while (TRY(read.Step())) {
      }
    }
    return {};
  }),
        "generate");
  Check(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  db.reset();
  std::fprintf(stderr, "message_bench: generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

struct Base {
  std::unique_ptr<db::Database> db;
  std::unique_ptr<message::Store> store;
  std::int64_t big_area = 0;
  std::vector<std::int64_t> big_unread;  // the big area's messages the caller has not read
};

Base& TheBase() {
  static Base* base = [] {
    std::string cache = BenchDir() + "/" + kCacheName;
    if (!fs::exists(cache)) {
      std::string tmp = cache + ".partial";
      Generate(tmp);
      fs::rename(tmp, cache);
    } else {
      // Bring a cached base up to the current schema (new indexes) once.
      auto cached = Must(db::Open(cache), "open cache");
      Check(cached->Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint cache");
    }
    static const std::string work =
        BenchDir() + "/" + Sprintf("quorvalis-message-bench-work-%d.sqlite", getpid());
    RemoveDatabase(work);
    fs::copy_file(cache, work);
    auto* b = new Base;
    b->db = Must(db::Open(work), "open work copy");
    b->store = std::make_unique<message::Store>(*b->db);
    b->big_area = Must(b->store->AreaByTag("BIG"), "big area").ID;
    for (const auto& m : Must(b->store->UnreadMessages(b->big_area, kCaller), "unread")) {
      b->big_unread.push_back(m.ID);
    }
    std::atexit([] { RemoveDatabase(work); });
    return b;
  }();
  return *base;
}

void BM_ListAreaStats(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto areas = Must(b.store->ListAreaStats(10, kCaller), "list area stats");
    benchmark::DoNotOptimize(areas);
    state.counters["areas"] = static_cast<double>(areas.size());
  }
}
BENCHMARK(BM_ListAreaStats)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a 64 MiB page cache instead of SQLite's default 2 MiB: how
// much of the time above is re-reading pages from the operating system.
void BM_ListAreaStatsLargeCache(benchmark::State& state) {
  Base& b = TheBase();
  Check(b.db->Exec("PRAGMA cache_size = -65536"), "cache size");
  for (auto _ : state) {
    auto areas = Must(b.store->ListAreaStats(10, kCaller), "list area stats");
    benchmark::DoNotOptimize(areas);
  }
  Check(b.db->Exec("PRAGMA cache_size = -2000"), "cache size");
}
BENCHMARK(BM_ListAreaStatsLargeCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListMessages20k(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto msgs = Must(b.store->ListMessages(b.big_area), "list messages");
    benchmark::DoNotOptimize(msgs);
    state.counters["messages"] = static_cast<double>(msgs.size());
  }
}
BENCHMARK(BM_ListMessages20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnreadToUser(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto msgs =
        Must(b.store->UnreadToUser(kCaller, 10, {"caller", "Carl Caller"}), "unread to user");
    benchmark::DoNotOptimize(msgs);
    state.counters["messages"] = static_cast<double>(msgs.size());
  }
}
BENCHMARK(BM_UnreadToUser)->Unit(benchmark::kMillisecond)->UseRealTime();

// Marks the big area read (10,000 new read marks), then takes them back
// outside the timing so that every iteration does the same work.
void BM_MarkAreaRead(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto n = Must(b.store->MarkAreaRead(kCaller, b.big_area), "mark area read");
    state.PauseTiming();
    if (n != static_cast<std::int64_t>(b.big_unread.size())) {
      state.SkipWithError("unexpected count of newly read messages");
      break;
    }
    Check(b.db->Transaction([&](db::Tx& tx) -> Error {
      db::Stmt del =
          TRY(tx.Prepare("DELETE FROM message_reads WHERE user_id = ? AND message_id = ?"));
      for (std::int64_t id : b.big_unread) {
        del.Reset();
        del.BindAll(kCaller, id);
        while (TRY(del.Step())) {
        }
      }
      return {};
    }),
          "restore read marks");
    state.ResumeTiming();
    state.counters["marked"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_MarkAreaRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Marking a whole area read for a caller who has read none of it: 20,000 new
// read marks. They are taken back outside the timing.
void BM_MarkAreaRead20k(benchmark::State& state) {
  Base& b = TheBase();
  constexpr std::int64_t kFreshReader = 2;  // has read nothing in the base
  for (auto _ : state) {
    auto n = Must(b.store->MarkAreaRead(kFreshReader, b.big_area), "mark area read");
    state.PauseTiming();
    if (n != kMessages / kBigAreaEvery) {
      state.SkipWithError("unexpected count of newly read messages");
      break;
    }
    Check(b.db->Run("DELETE FROM message_reads WHERE user_id = ?", kFreshReader).err(),
          "restore read marks");
    state.ResumeTiming();
    state.counters["marked"] = static_cast<double>(n);
  }
}
// The warm-up keeps the first touch of the area's pages out of the figure: a
// running daemon has them mapped or cached already.
BENCHMARK(BM_MarkAreaRead20k)->MinWarmUpTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the login summary asks the message base: mail to the caller, the
// caller's areas with counts and their QWK selection.
void BM_LoginSummary(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto to_me =
        Must(b.store->UnreadToUser(kCaller, 10, {"caller", "Carl Caller"}), "unread to user");
    auto areas = Must(b.store->ListAreaStats(10, kCaller), "list area stats");
    auto selected = Must(b.store->QWKSelectedAreaIDs(kCaller), "qwk selection");
    std::int64_t fresh = 0;
    for (const auto& a : areas) {
      if (selected.empty() || selected.count(a.ID)) fresh += a.New;
    }
    benchmark::DoNotOptimize(fresh);
    state.counters["to_me"] = static_cast<double>(to_me.size());
    state.counters["new"] = static_cast<double>(fresh);
  }
}
BENCHMARK(BM_LoginSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mailer's per-minute scan for unsent local echomail of one network.
void BM_PendingOutboundEcho(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    auto msgs = Must(b.store->PendingOutboundEcho("fsxnet"), "pending outbound");
    benchmark::DoNotOptimize(msgs);
    state.counters["messages"] = static_cast<double>(msgs.size());
  }
}
BENCHMARK(BM_PendingOutboundEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the nightly clean-up costs per message: deleting 200 old messages of
// the big area, whose read marks go with them (rolled back afterwards).
void BM_DeleteMessages(benchmark::State& state) {
  Base& b = TheBase();
  for (auto _ : state) {
    state.PauseTiming();
    Check(b.db->Exec("BEGIN IMMEDIATE"), "begin");
    state.ResumeTiming();
    auto n = Must(b.db->Run("DELETE FROM messages WHERE id IN (SELECT id FROM messages "
                            "WHERE area_id = ? ORDER BY id LIMIT 200)",
                            b.big_area),
                  "delete");
    state.PauseTiming();
    Check(b.db->Exec("ROLLBACK"), "rollback");
    state.ResumeTiming();
    state.counters["deleted"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_DeleteMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kReceiveBatch = 10'000;
std::atomic<int> receive_round{0};

// Tosses 10,000 new echomail messages, one ReceiveEcho (one commit) each, as
// the tosser does. Then the same 10,000 again: every one is a duplicate.
void BM_ReceiveEcho(benchmark::State& state) {
  Base& b = TheBase();
  const bool duplicates = state.range(0) == 1;
  std::int64_t area =
      Must(b.store->EnsureArea("BENCH_RECV", "BENCH_RECV", "fsxNet"), "ensure").area.ID;
  const std::string body =
      "A received message of ordinary length.\nSecond line.\n\n--- Tosser\n"
      " * Origin: Elsewhere (21:3/100)\nSEEN-BY: 1/100 3/100\n\x01PATH: 3/100\n";
  const auto when = std::chrono::system_clock::now();
  for (auto _ : state) {
    int round = duplicates ? receive_round.load() - 1 : receive_round++;
    for (int i = 0; i < kReceiveBatch; i++) {
      auto r = Must(b.store->ReceiveEcho(area, "Someone", "Subject", body,
                                         Sprintf("21:3/100 %04x%04x", round, i), when),
                    "receive echo");
      if (r.created == duplicates) {
        state.SkipWithError("unexpected duplicate outcome");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kReceiveBatch);
}
// Local posts by a caller, one PostMessage (insert, author's read mark,
// read-back) each.
void BM_PostMessage(benchmark::State& state) {
  Base& b = TheBase();
  constexpr int kBatch = 2'000;
  std::int64_t area = Must(b.store->AreaByTag("AREA002"), "area").ID;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      auto m =
          Must(b.store->PostMessage(area, kCaller, "All", "Bench post", "Hello there.\n"), "post");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostMessage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ReceiveEcho)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
