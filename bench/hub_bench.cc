// A hub's day in one go: 10,000 echomail messages arrive from the uplink in
// one packet (ten areas) and go on to 10 downlinks subscribed to all ten
// areas. Timed end to end, as the mailer does it: the toss, then for every
// downlink the bundles (selection and packet; a bundle holds at most 5,000
// forwarded messages, so each downlink takes two) and the marking once the
// downlink took them, until nothing is left for anyone. Wall and CPU time
// (user + system of the process) are reported per phase.
//
// QUORVALIS_BENCH_PACKET_OUT=path writes the packet there first, so
// bench/hub_vs_crashmail.sh can give crashmail the very same one.
// QUORVALIS_BENCH_MESSAGES sets the number of messages (default 10,000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "db/db.h"
#include "echo_packet.h"
#include "testing/testing.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"
#include "user/user.h"

namespace {

using namespace quorvalis;

constexpr int kAreas = 10;
constexpr int kDownlinks = 10;

mail::Address Addr(std::string_view text) { return *mail::ParseAddress(text); }

int Messages() {
  if (const char* n = std::getenv("QUORVALIS_BENCH_MESSAGES")) return std::atoi(n);
  return 10'000;
}

// From the uplink 2:5020/1 to us 2:5020/2, each message with its MSGID,
// the kludges a real one carries, SEEN-BY and PATH, about 600 bytes of text.
const std::string& HubPacket() {
  static const std::string packet = bench::EchoPacket(Messages(), [](int i, const std::string& text) {
    return Sprintf(
        "AREA:BENCH%d\n\001MSGID: 2:5030/1 %08x\n\001PID: Bench 1\n\001CHRS: CP437 2\n"
        "%s--- bench\n * Origin: Bench (2:5030/1)\nSEEN-BY: 5020/1 5030/1\n"
        "\001PATH: 5030/1 5020/1\n",
        i % kAreas, i + 1, text);
  });
  return packet;
}

struct Clocks {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = Cpu();

  static double Cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  // Milliseconds since construction: wall, cpu.
  std::pair<double, double> Since() const {
    return {
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
        (Cpu() - cpu) * 1000};
  }
};

void BM_HubForward(benchmark::State& state) {
  const std::string& packet = HubPacket();
  const int n = Messages();
  double toss_ms = 0, toss_cpu = 0, pack_ms = 0, pack_cpu = 0, mark_ms = 0, mark_cpu = 0;
  double cpu_total = 0;
  std::int64_t forwarded = 0, packets = 0, packet_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<testing::TempDir>();
    auto db = std::move(*db::Open(tmp->Join("q.sqlite")));
    netmail::Store netmail(*db);
    message::Store messages(*db);
    user::Store users(*db);
    areafix::EchoStore echo(*db);
    std::vector<config::BinkpUplink> links;
    config::BinkpUplink up;
    up.address = "2:5020/1";
    up.host = "up:1";
    up.network = "fidonet";
    up.packet_password = "PKTPW";
    links.push_back(up);
    for (int a = 0; a < kAreas; a++) {
      (void)messages.CreateArea(Sprintf("BENCH%d", a), "Bench", "", "fidonet", 0, 0);
    }
    for (int d = 0; d < kDownlinks; d++) {
      config::BinkpUplink l;
      l.address = Sprintf("2:5020/%d", 10 + d);
      l.host = Sprintf("down%d:1", d);
      l.network = "fidonet";
      l.downlink = true;
      l.packet_password = "DOWNPW";
      links.push_back(l);
      for (int a = 0; a < kAreas; a++) {
        (void)echo.Request(l.host, Sprintf("BENCH%d", a), areafix::kInbound);
      }
    }
    tosser::Stores stores{
        .netmail = netmail, .messages = messages, .users = users, .echo_subscriptions = &echo};
    mail::StringReader in(packet);
    forwarded = packets = packet_bytes = 0;
    state.ResumeTiming();

    Clocks all;
    Clocks toss;
    tosser::TossCounts counts;
    Error err = tosser::tossInbound(in, {"pktpw"}, netmail, messages, users, counts, nullptr,
                                    nullptr, "5020/1");
    std::tie(toss_ms, toss_cpu) = toss.Since();
    if (err.failed() || counts.echomail != n) {
      state.SkipWithError(err.failed() ? err.Text().c_str() : "short toss");
      break;
    }
    pack_ms = pack_cpu = mark_ms = mark_cpu = 0;
    // Every downlink's sessions until it has everything.
    auto forward = [&]() -> Error {
      for (size_t d = 1; d < links.size(); d++) {
        const tosser::LinkContext cx{.stores = stores,
                                     .link = links[d],
                                     .all_links = links,
                                     .ours = Addr("2:5020/2"),
                                     .link_address = Addr(links[d].address),
                                     .system_name = "Bench Hub"};
        for (;;) {
          Clocks pack;
          auto b = tosser::buildOutboundBundle(cx);
          auto [pw, pc] = pack.Since();
          pack_ms += pw;
          pack_cpu += pc;
          if (!b) return b.error();
          if (b->forwardedEcho.empty()) break;
          forwarded += static_cast<std::int64_t>(b->forwardedEcho.size());
          packets++;
          packet_bytes += b->outFiles[0].Size;
          Clocks mark;
          tosser::Result r;
          Error marked = b->markSent(r, {b->packetName}, cx.link_address, netmail, messages);
          auto [mw, mc] = mark.Since();
          mark_ms += mw;
          mark_cpu += mc;
          if (marked.failed()) return marked;
        }
      }
      return {};
    };
    if (Error ferr = forward(); ferr.failed()) {
      state.SkipWithError(ferr.Text().c_str());
      break;
    }
    cpu_total = all.Since().second;

    state.PauseTiming();
    db.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  if (forwarded != static_cast<std::int64_t>(n) * kDownlinks) {
    state.SkipWithError("not every message reached every downlink");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["forwarded"] = static_cast<double>(forwarded);
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["packet_bytes"] = static_cast<double>(packet_bytes);
  state.counters["toss_ms"] = toss_ms;
  state.counters["toss_cpu_ms"] = toss_cpu;
  state.counters["pack_ms"] = pack_ms;
  state.counters["pack_cpu_ms"] = pack_cpu;
  state.counters["mark_ms"] = mark_ms;
  state.counters["mark_cpu_ms"] = mark_cpu;
  state.counters["cpu_ms"] = cpu_total;
}
BENCHMARK(BM_HubForward)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quorvalis::bench::RunWithPacketOut(argc, argv, HubPacket);
}
