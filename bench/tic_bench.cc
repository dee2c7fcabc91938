// File echoes with large files: a 256 MiB payload received before its TIC
// and tossed into the file base, and the same file forwarded to a downlink
// (bundle built, every outbound byte read as a session sends it). Reports
// the growth of the process's peak resident memory over each run next to
// the file's size: files are streamed from disk, never held whole.
//
// QUORVALIS_BENCH_DIR picks where the scratch files go (default: the
// system's temporary directory); it needs about 1 GiB free.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "db/db.h"
#include "testing/testing.h"
#include "tic/tic_session.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"

namespace {

using namespace quorvalis;
namespace fs = std::filesystem;

// 256 × 1,048,576 = 268,435,456 bytes. The payload's length, the TIC's Size line and the
// throughput all use this value, so they change together.
constexpr std::int64_t kFileBytes = 256ll << 20;

// The value is the process's high-water mark, which never falls. A difference of two calls
// therefore shows only growth beyond every earlier peak, and memory that was freed and used again
// adds nothing. Linux reports it in KiB.
std::int64_t PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A payload of n bytes made on the fly, so the source holds nothing either.
class PatternReader final : public mail::ByteReader {
 public:
  explicit PatternReader(std::int64_t n) : left_(n) {}
  // The end is checked first, so a non-empty buf gets at least one byte or ErrEOF. The last read
  // may be short.
  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Error(ErrEOF);
    size_t n = static_cast<size_t>(std::min<std::int64_t>(left_, buf.size()));
    // Each byte depends on its position in the whole stream, not on where a read began, so any
    // chunk size gives the same payload and CRC. The cast keeps the low eight bits of the shifted
    // product: position 0 gives 0, position 1 gives 324027 mod 256 = 187.
    for (size_t i = 0; i < n; i++) buf[i] = static_cast<char>((pos_ + i) * 2654435761u >> 13);
    pos_ += n;
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }
  // Reads a second reader from position 0, so this object's own position is neither used nor
  // moved. The CRC is carried from chunk to chunk, and ErrEOF, the one error Read gives, ends the
  // loop.
  std::uint32_t Crc(std::int64_t n) {
    std::uint32_t crc = 0;
    std::vector<char> buf(1 << 20);
    PatternReader again(n);
    for (;;) {
      auto got = again.Read(buf);
      if (!got) return crc;
      crc = tic::UpdateCRC32(crc, std::string_view(buf.data(), *got));
    }
  }

 private:
  std::int64_t left_;
  std::uint64_t pos_ = 0;
};

// A variable that is set but empty counts as unset.
std::string BenchDir() {
  const char* dir = std::getenv("QUORVALIS_BENCH_DIR");
  return dir && *dir ? dir : fs::temp_directory_path().string();
}

struct Hub {
  // The process id keeps benchmark processes running at the same time apart. Both benchmarks of
  // one process use the same path in turn, each with its own Hub.
  std::string root =
      (fs::path(BenchDir()) / Sprintf("quorvalis-tic-bench-%d", ::getpid())).string();
  std::unique_ptr<db::Database> db;
  std::unique_ptr<netmail::Store> netmail;
  std::unique_ptr<message::Store> messages;
  std::unique_ptr<user::Store> users;
  std::unique_ptr<file::Store> files;
  std::unique_ptr<areafix::FileStore> subscriptions;
  std::unique_ptr<archive::Store> archive;
  std::unique_ptr<tosser::Stores> stores;

  // Clears whatever an earlier process with the same id left behind, then opens the database
  // before the stores that are constructed on it. The tosser's Stores comes last because it is put
  // together from the others.
  Hub() {
    fs::remove_all(root);
    db = std::move(*db::Open(root + "/data/q.sqlite"));
    netmail = std::make_unique<netmail::Store>(*db);
    messages = std::make_unique<message::Store>(*db);
    users = std::make_unique<user::Store>(*db);
    files = std::make_unique<file::Store>(*db, root + "/files");
    subscriptions = std::make_unique<areafix::FileStore>(*db);
    archive =
        std::make_unique<archive::Store>(*db, archive::Store::DirFor(root + "/data/q.sqlite"));
    stores =
        std::make_unique<tosser::Stores>(tosser::Stores{.netmail = *netmail,
                                                        .messages = *messages,
                                                        .users = *users,
                                                        .archive = archive.get(),
                                                        .echo_subscriptions = nullptr,
                                                        .file_subscriptions = subscriptions.get(),
                                                        .files = files.get(),
                                                        .transcripts = nullptr,
                                                        .sysop = "",
                                                        .location = ""});
  }
  ~Hub() {
    // The database object goes before the directory that holds its file is deleted.
    db.reset();
    fs::remove_all(root);
  }
};

config::BinkpUplink Link(const std::string& address, const std::string& host) {
  config::BinkpUplink l;
  l.address = address;
  l.host = host;
  l.downlink = true;
  return l;
}

// Each round hands over the payload, then a TIC describing it, through the same link context.
// Opening the hub and computing the CRC happen before the loop and are not timed.
void BM_TossLargePayloadBeforeTIC(benchmark::State& state) {
  Hub hub;
  // Every round sends the same bytes, so one CRC serves them all.
  const std::uint32_t crc = PatternReader(kFileBytes).Crc(kFileBytes);
  int round = 0;
  std::int64_t rss_before = PeakRSSKiB();
  for (auto _ : state) {
    tic::ticSession tic(tosser::TicStores(*hub.stores), {"TicPw"}, "2:5020/1", "up:1",
                         "fidonet");
    tosser::Result result;
    // The hub outlives the round, so each payload gets its own name. The increment happens here,
    // which is why BIG0.ZIP is announced by big1.tic.
    std::string name = Sprintf("BIG%d.ZIP", round++);
    binkp::InboundFile payload{name, kFileBytes, {}};
    PatternReader in(kFileBytes);
    config::BinkpUplink up;
    up.address = "2:5020/1";
    up.host = "up:1";
    // Both calls below share this context and its ticSession. That is how the second call can
    // match the TIC to a payload that came earlier.
    const tosser::LinkContext cx{.stores = *hub.stores, .link = up, .tic = &tic};
    auto err = tosser::handleInboundFile(payload, in, cx, result);
    // File, Size and Crc must describe the payload just sent, and Pw repeats the password given to
    // the session. %08X pads the CRC to eight digits, so a leading zero is kept.
    std::string descriptor = Sprintf("Area BIG\r\nFile %s\r\nSize %d\r\nCrc %08X\r\nPw TicPw\r\n",
                                     name, kFileBytes, crc);
    mail::StringReader tin(descriptor);
    binkp::InboundFile tf{
        Sprintf("big%d.tic", round), static_cast<std::int64_t>(descriptor.size()), {}};
    err = tosser::handleInboundFile(tf, tin, cx, result);
    // result spans both calls, so exactly one received file is expected for the pair, not one per
    // call.
    if (err.failed() || result.ReceivedFiles != 1) state.SkipWithError("toss failed");
  }
  state.counters["file_MiB"] = static_cast<double>(kFileBytes >> 20);
  // KiB to MiB: growth of 8192 KiB is reported as 8.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - rss_before) / 1024;
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
// A fixed count stops the library from choosing its own and filling the disk with more 256 MiB
// payloads.
BENCHMARK(BM_TossLargePayloadBeforeTIC)->Unit(benchmark::kMillisecond)->Iterations(2);

// Stores one file as if received from 2:5020/1 and subscribes another link to its area. Each
// iteration then builds that link's bundle and reads it to the end. Nothing here marks the file as
// sent, so the second iteration expects the same bundle again.
void BM_ForwardLargeFile(benchmark::State& state) {
  Hub hub;
  auto area = hub.files->CreateArea("BIG", "Big", "", "", 0, 0);
  {
    std::string path = hub.root + "/source.bin";
    std::ofstream out(path, std::ios::binary);
    PatternReader in(kFileBytes);
    std::vector<char> buf(1 << 20);
    for (auto n = in.Read(buf); n; n = in.Read(buf)) out.write(buf.data(), *n);
    // Closing flushes the stream's buffer, so the ifstream opened next sees the whole file.
    out.close();
    std::ifstream src(path, std::ios::binary);
    (void)hub.files->Receive(area->ID, "2:5020/1", "BIG.ZIP", "", src);
  }
  // The subscription is made under down.host, so the bundle must be built for a link with that
  // same host.
  config::BinkpUplink down = Link("2:5020/3", "down:1");
  (void)hub.subscriptions->Request(down.host, "BIG", areafix::kInbound);
  // Taken after the setup, so the copy buffer and the receiving of the file already count in the
  // baseline.
  std::int64_t rss_before = PeakRSSKiB();
  // One buffer serves every read. If each read fills it, the payload takes 8,192 full reads and a
  // last one of 8,192 bytes.
  std::vector<char> frame(32767);
  for (auto _ : state) {
    const std::vector<config::BinkpUplink> links{down};
    auto bundle = tosser::buildOutboundBundle({.stores = *hub.stores,
                                               .link = down,
                                               .all_links = links,
                                               .ours = *mail::ParseAddress("2:5020/2"),
                                               .link_address = *mail::ParseAddress(down.address),
                                               .system_name = "Hub"});
    // The one stored file must yield two outbound entries. The break matters, because the code
    // below dereferences bundle.
    if (!bundle || bundle->outFiles.size() != 2) {
      state.SkipWithError("bundle failed");
      break;
    }
    std::int64_t sent = 0;
    for (auto& f : bundle->outFiles) {
      for (auto n = f.Data->Read(frame); n; n = f.Data->Read(frame)) sent += *n;
    }
    // Keeps the total observable, so the compiler can't drop the summing.
    benchmark::DoNotOptimize(sent);
  }
  state.counters["file_MiB"] = static_cast<double>(kFileBytes >> 20);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - rss_before) / 1024;
  // Counts the payload alone; the bytes of the second outbound entry are left out of the rate.
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ForwardLargeFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Both benchmarks run in one process in the order they were registered, unless filtered. The
// forwarding run thus starts from the peak the toss left and reports only what goes beyond it.
BENCHMARK_MAIN();
