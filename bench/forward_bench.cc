// Forwarding to a downlink on a large message base: 20 subscribed areas hold
// 1,000,000 messages, of which the downlink lacks the last 1,000 (50 per
// area). BM_DownlinkBundle builds the downlink's bundle (selection and the
// packet) as every session and every scheduling pass does; BM_FullScan reads
// every message of every subscribed area and checks its SEEN-BY lines, which
// is what the selection cost before it kept its per-area marks.
// BM_ForwardSelection times the selection alone.
//
// The base is made once under the system's temporary directory in one bulk
// transaction and removed when the run ends. QUORVALIS_BENCH_MESSAGES sets
// the total (default 1,000,000).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/format.h"
#include "db/db.h"
#include "forwarding/echo_forward.h"
#include "testing/testing.h"
#include "tosser/outbound.h"
#include "user/user.h"

namespace {

using namespace quorvalis;

constexpr int kAreas = 20;
constexpr int kNewPerArea = 50;

mail::Address Addr(std::string_view text) { return *mail::ParseAddress(text); }

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Base {
  testing::TempDir tmp;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<message::Store> messages;
  std::unique_ptr<netmail::Store> netmail;
  std::unique_ptr<areafix::EchoStore> echo;
  std::unique_ptr<user::Store> users;
  config::BinkpUplink downlink;
  std::vector<std::int64_t> area_ids;
  double build_seconds = 0;
  double first_selection_ms = 0;
  long total = 1'000'000;

  Base() {
    if (const char* n = std::getenv("QUORVALIS_BENCH_MESSAGES")) total = std::atol(n);
    db = std::move(*db::Open(tmp.Join("q.sqlite")));
    messages = std::make_unique<message::Store>(*db);
    netmail = std::make_unique<netmail::Store>(*db);
    echo = std::make_unique<areafix::EchoStore>(*db);
    users = std::make_unique<user::Store>(*db);
    downlink.address = "2:5020/3";
    downlink.host = "127.0.0.1:24555";
    downlink.downlink = true;
    downlink.network = "fidonet";
    for (int a = 0; a < kAreas; a++) {
      std::string tag = Sprintf("BENCH%02d", a);
      area_ids.push_back(messages->CreateArea(tag, tag, "", "fidonet", 0, 0)->ID);
      (void)echo->Request(downlink.host, tag, areafix::kInbound);
    }
    std::string text;
    for (int line = 0; line < 6; line++) {
      text += "A line of an ordinary echomail message, long enough to look real.\n";
    }
    auto started = std::chrono::steady_clock::now();
    // Everything but the last 50 per area has already been given to the
    // downlink (its net/node is in the SEEN-BY lines).
    const long old_total = total - kAreas * kNewPerArea;
    Error err = db->Transaction([&](db::Tx& tx) -> Error {
      for (long i = 0; i < old_total; i++) {
        TRY(Insert(tx, i, text, "SEEN-BY: 5020/1 5020/3 5020/7\n"));
      }
      return {};
    });
    if (err.failed()) std::abort();
    // The first selection after the upgrade reads every area once and
    // records how far each one is settled.
    auto t0 = std::chrono::steady_clock::now();
    if (!forwarding::RoutedOutboundEchoForward(*messages, *echo, downlink)) std::abort();
    first_selection_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    err = db->Transaction([&](db::Tx& tx) -> Error {
      for (long i = old_total; i < total; i++) TRY(Insert(tx, i, text, "SEEN-BY: 5020/1 5020/7\n"));
      return {};
    });
    if (err.failed()) std::abort();
    build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  Error Insert(db::Tx& tx, long i, const std::string& text, const char* seen_by) {
    std::string body =
        Sprintf("%s--- bench\n * Origin: Far (2:5020/7)\n%s\001PATH: 5020/7\n", text, seen_by);
    auto n = tx.Run(
        "INSERT INTO messages (area_id, from_name, to_name, subject, body, msgid, posted_at) "
        "VALUES (?, ?, 'All', ?, ?, ?, datetime('now'))",
        area_ids[static_cast<size_t>(i % kAreas)], std::string("Far Sender"),
        Sprintf("Subject %d", i), body, Sprintf("2:5020/7 %08x", i + 1));
    return n ? Error() : n.error();
  }
};

Base& TheBase() {
  static Base* base = new Base();
  return *base;
}

void BM_DownlinkBundle(benchmark::State& state) {
  Base& b = TheBase();
  std::int64_t bytes = 0;
  size_t forwarded = 0;
  size_t held = 0;
  long rss_before = MaxRSSKiB();
  tosser::Stores stores{.netmail = *b.netmail,
                        .messages = *b.messages,
                        .users = *b.users,
                        .echo_subscriptions = b.echo.get()};
  const std::vector<config::BinkpUplink> links{b.downlink};
  const tosser::LinkContext cx{.stores = stores,
                               .link = b.downlink,
                               .all_links = links,
                               .ours = Addr("2:5020/1"),
                               .link_address = Addr(b.downlink.address),
                               .system_name = "Bench BBS"};
  for (auto _ : state) {
    size_t heap_before = mallinfo2().uordblks;
    auto bundle = tosser::buildOutboundBundle(cx);
    if (!bundle || bundle->outFiles.size() != 1) {
      state.SkipWithError("bundle not built");
      break;
    }
    held = mallinfo2().uordblks - heap_before;
    forwarded = bundle->forwardedEcho.size();
    bytes = bundle->outFiles[0].Size;
  }
  if (forwarded != static_cast<size_t>(kAreas * kNewPerArea)) {
    state.SkipWithError("wrong number of forwarded messages");
  }
  state.counters["forwarded"] = static_cast<double>(forwarded);
  state.counters["packet_bytes"] = static_cast<double>(bytes);
  state.counters["bundle_heap_bytes"] = static_cast<double>(held);
  state.counters["maxrss_growth_KiB"] = static_cast<double>(MaxRSSKiB() - rss_before);
  state.counters["base_build_s"] = b.build_seconds;
  state.counters["first_selection_ms"] = b.first_selection_ms;
}
BENCHMARK(BM_DownlinkBundle)->Unit(benchmark::kMillisecond);

// Forward selection alone (what a downlink lacks, read from the per-area
// marks on), the part that grows with the message base: goal < 100 ms at
// 1,000,000 messages.
void BM_ForwardSelection(benchmark::State& state) {
  Base& b = TheBase();
  size_t selected = 0;
  for (auto _ : state) {
    auto got = forwarding::SelectEchoForward(*b.messages, *b.echo, b.downlink);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    selected = got->messages.size();
  }
  if (selected != static_cast<size_t>(kAreas * kNewPerArea)) {
    state.SkipWithError("wrong number of selected messages");
  }
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["messages_in_base"] = static_cast<double>(b.total);
  state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_ForwardSelection)->Unit(benchmark::kMillisecond);

void BM_FullScan(benchmark::State& state) {
  Base& b = TheBase();
  size_t found = 0;
  long rss_before = MaxRSSKiB();
  for (auto _ : state) {
    found = 0;
    for (std::int64_t area : b.area_ids) {
      auto all = b.messages->ListMessages(area);
      if (!all) {
        state.SkipWithError("list failed");
        return;
      }
      for (const auto& m : *all) {
        if (!message::SeenByNetNodes(m.Body).count("5020/3")) found++;
      }
    }
  }
  if (found != static_cast<size_t>(kAreas * kNewPerArea)) state.SkipWithError("wrong count");
  state.counters["maxrss_growth_KiB"] = static_cast<double>(MaxRSSKiB() - rss_before);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &TheBase();  // removes the base from the temporary directory
  return 0;
}
