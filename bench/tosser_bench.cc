// The tosser at a hub's volume: tossing one 10,000-message echomail packet
// into a fresh message base (one statement per stored message, as always),
// and building the outbound bundle for a link with 1,000 local posts and 100
// netmails waiting.
//
// QUORVALIS_BENCH_PACKET_OUT=path writes the 10,000-message packet there
// first, so bench/toss_vs_crashmail.sh can give crashmail the very same one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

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

constexpr int kPacketMessages = 10'000;
// Messages are dealt out by i % kAreas, so each area gets 10,000 / 10 = 1,000 of them.
constexpr int kAreas = 10;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
mail::Address Addr(std::string_view text) { return *mail::ParseAddress(text); }

// 10,000 echomail messages from 2:5020/1 to 2:5020/2 over ten areas, each with
// its own MSGID and a body of about 600 bytes.
const std::string& BigPacket() {
  // Built on the first call and kept for the life of the process, so tossing, reading and the
  // packet written to disk all use identical bytes. Callers fetch it before their timed loop,
  // which keeps its construction out of the figures.
  static const std::string packet =
      bench::EchoPacket(kPacketMessages, [](int i, const std::string& text) {
        // i + 1 makes each MSGID distinct: the first message ends in 00000001, the last in
        // 00002710 and goes to BENCH9. The tear line follows text directly, so text has to end
        // with its own newline.
        return Sprintf(
            "AREA:BENCH%d\n\001MSGID: 2:5020/1 %08x\n%s--- bench\n * Origin: Bench "
            "(2:5020/1)\nSEEN-BY: 5020/1 2\n\001PATH: 5020/1\n",
            i % kAreas, i + 1, text);
      });
  return packet;
}

// Every iteration needs an empty database, since a second toss of the same packet would meet its
// own MSGIDs again. Creating and deleting the database happen while the timer is paused.
void BM_TossPacket10k(benchmark::State& state) {
  const std::string& packet = BigPacket();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer, so the directory can be deleted inside the paused section below instead of
    // at the end of the scope.
    auto tmp = std::make_unique<testing::TempDir>();
    auto db = std::move(*db::Open(tmp->Join("q.sqlite")));
    netmail::Store netmail(*db);
    message::Store messages(*db);
    user::Store users(*db);
    mail::StringReader in(packet);
    state.ResumeTiming();
    tosser::TossCounts counts;
    Error err = tosser::tossInbound(in, {"pktpw"}, netmail, messages, users, counts);
    // A toss can succeed and still store too little, for example if messages were taken for
    // duplicates, so the count is checked as well as the error.
    if (err.failed() || counts.echomail != kPacketMessages) {
      state.SkipWithError(err.failed() ? err.Text().c_str() : "short toss");
      break;
    }
    state.PauseTiming();
    // The database goes first, then the directory that holds its file.
    db.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  // Makes the reported rate messages per second: three iterations count as 30,000 items.
  state.SetItemsProcessed(state.iterations() * kPacketMessages);
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_TossPacket10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor of one committed statement per message: the same 10,000 rows as
// bare INSERTs, without the message store's duplicate handling and re-read.
void BM_InsertOnly10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<testing::TempDir>();
    auto db = std::move(*db::Open(tmp->Join("q.sqlite")));
    message::Store messages(*db);
    // The rows need a valid area_id, so the area is made before timing starts. All rows go into
    // this one area, not ten as in the packet.
    auto area = *messages.EnsureArea("BENCH", "BENCH", "");
    std::string body(600, 'x');
    state.ResumeTiming();
    for (int i = 0; i < kPacketMessages; i++) {
      // A conflicting row would be skipped without an error, so the distinct MSGIDs from i + 1 are
      // what make this 10,000 real inserts.
      auto n = db->Run(
          "INSERT INTO messages (area_id, from_name, to_name, subject, body, msgid, posted_at) "
          "VALUES (?, ?, 'All', ?, ?, ?, ?) ON CONFLICT DO NOTHING",
          area.area.ID, "Sender", "Subject", body, Sprintf("2:5020/1 %08x", i + 1),
          "2026-12-15 00:00:00");
      if (!n) state.SkipWithError(n.error().Text().c_str());
    }
    state.PauseTiming();
    db.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPacketMessages);
}
BENCHMARK(BM_InsertOnly10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading alone, for comparison: what the toss costs beyond the database.
void BM_ReadPacket10k(benchmark::State& state) {
  // Fetched before the loop, so building the packet is never timed even if this benchmark runs
  // alone.
  const std::string& packet = BigPacket();
  for (auto _ : state) {
    mail::StringReader in(packet);
    auto r = *mail::NewReader(in);
    int n = 0;
    // The loop stops at the end of the packet and at a damaged message alike; the count checked
    // afterwards tells the two apart.
    while (auto m = r.ReadMessage()) {
      // These two calls add the body parsing to the reading. Their results are unused, so
      // DoNotOptimize keeps the compiler from removing them.
      benchmark::DoNotOptimize(tosser::stripLeadingKludges(m->Body));
      benchmark::DoNotOptimize(tosser::echoMsgID(m->Body));
      n++;
    }
    if (n != kPacketMessages) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kPacketMessages);
}
// Reading leaves nothing behind, so the library is free to choose the number of iterations.
BENCHMARK(BM_ReadPacket10k)->Unit(benchmark::kMillisecond);

// The mail is queued once, outside the timing. The loop never marks it as sent, so each iteration
// builds from the same 1,100 waiting messages.
void BM_BuildBundle(benchmark::State& state) {
  testing::TempDir tmp;
  auto db = std::move(*db::Open(tmp.Join("q.sqlite")));
  netmail::Store netmail(*db);
  message::Store messages(*db);
  user::Store users(*db);
  auto alice = *users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  // The area's network is the same as link.network below, and the netmails are addressed to
  // link.address. This ties both kinds of mail to the one link.
  auto area = *messages.CreateArea("FSX_GEN", "General", "", "fsxNet", 0, 0);
  for (int i = 0; i < 1000; i++) {
    (void)messages.PostMessage(area.ID, alice.ID, "All", Sprintf("Post %d", i),
                               "A local post of a few lines.\nSecond line.\nThird line.\n");
  }
  for (int i = 0; i < 100; i++) {
    (void)netmail.Send(alice.ID, "21:1/100", 0, "Bob", "21:1/200", "Hi", "Netmail body\n", false);
  }
  config::BinkpUplink link;
  link.address = "21:1/200";
  link.host = "127.0.0.1:24554";
  link.network = "fsxNet";
  link.packet_password = "PW";
  tosser::Stores stores{.netmail = netmail, .messages = messages, .users = users};
  const std::vector<config::BinkpUplink> links{link};
  const tosser::LinkContext cx{.stores = stores,
                               .link = link,
                               .all_links = links,
                               .ours = Addr("21:1/100"),
                               .link_address = Addr("21:1/200"),
                               .system_name = "Bench BBS"};
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto b = tosser::buildOutboundBundle(cx);
    // Posts and netmails are expected together in a single outbound file; any other count ends the
    // run.
    if (!b || b->outFiles.size() != 1) {
      state.SkipWithError("bundle not built");
      break;
    }
    bytes = b->outFiles[0].Size;
  }
  // 1,000 posts plus 100 netmails per bundle. Change this number along with the two loops above.
  state.SetItemsProcessed(state.iterations() * 1100);
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildBundle)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Passes the function itself, not its result, so the helper can ask for the packet when it needs
  // it.
  return quorvalis::bench::RunWithPacketOut(argc, argv, BigPacket);
}
