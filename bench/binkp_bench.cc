// BinkP throughput over loopback: our Dial sending to our Answer, one 200 MB
// file and 2000 files of 10 kB. The data is generated on the fly and the
// receiver checks its size and drops it, so the figures are the protocol's
// and not the disk's.
//
// The same binary is the "ours" side of bench/binkp_vs_binkd.sh, which sets
// it against binkd with real files on disk:
//   binkp_bench dial HOST:PORT PASSWORD|- SENDDIR   calls, sends every file in SENDDIR
//   binkp_bench answer HOST:PORT PASSWORD|- INBOUND  answers one call, stores what it gets
// Each prints "bytes=<n> seconds=<s>" for the session.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "binkp/binkp.h"
#include "binkp/function_peer.h"

using namespace quorvalis;

namespace {

// Yields size bytes of a cheap pattern without holding them.
class PatternReader final : public mail::ByteReader {
 public:
  explicit PatternReader(std::int64_t size) : left_(size) {}
  // Hands out at most buf.size() bytes per call, all set to one value, the low seven bits of the
  // count still left. With size 10000 and a 4096-byte buffer the calls return 4096, 4096 and 1808,
  // then ErrEOF. A reader of size 0 reports ErrEOF on its first call.
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Error(ErrEOF);
    size_t n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), left_);
    std::memset(buf.data(), static_cast<int>(left_ & 0x7F), n);
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  // Bytes still to hand out. Read caps each step at this value, so it stops exactly at zero.
  std::int64_t left_;
};

std::vector<binkp::OutboundFile> Generated(int count, std::int64_t size) {
  std::vector<binkp::OutboundFile> files;
  for (int i = 0; i < count; i++) {
    binkp::OutboundFile f;
    f.Name = Sprintf("f%05d.bin", i);
    f.Size = size;
    f.ModTime = binkp::TimePoint(std::chrono::seconds(1700000000));
    f.Data = std::make_shared<PatternReader>(size);
    files.push_back(std::move(f));
  }
  return files;
}

// Leaves Password and OutboundFiles for the caller to fill in.
binkp::Config Base(const std::string& addr) {
  binkp::Config c;
  c.OurAddresses = {addr};
  c.SysName = "Bench";
  c.Sysop = "Bench";
  c.Location = "Loopback";
  return c;
}

// Reads and drops a received file; fails when its length is not the
// announced one.
Error Drain(const binkp::InboundFile& info, mail::ByteReader& r) {
  // Kept per thread and reused from file to file, so the run with many small files does not
  // allocate 64 KiB for each one.
  static thread_local std::vector<char> buf(64 * 1024);
  std::int64_t got = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // End of data arrives as an error value, so ErrEOF leads on to the length check while any
      // other error fails the file.
      if (!Is(n.error(), ErrEOF)) return n.error();
      break;
    }
    got += static_cast<std::int64_t>(*n);
  }
  if (got != info.Size) return Errorf("%s: got %d bytes, want %d", info.Name, got, info.Size);
  return {};
}

// Each iteration is a complete session: a server thread answers while this thread dials, and a
// failure on either side ends the benchmark.
void BM_DialAnswer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::int64_t size = state.range(1);
  for (auto _ : state) {
    // Port 0 lets the system pick a free port, which the dialling side reads back through
    // listener->Addr(). Listening starts before the thread does, so the call cannot come too
    // early.
    auto listener = std::move(*Listen("127.0.0.1:0"));
    binkp::Config answer = Base("2:5020/1");
    answer.Password = "Secret1";
    binkp::FunctionPeer answer_peer;
    answer_peer.ReceiveFileFn = Drain;
    Error answer_err;
    binkp::SessionSummary answer_res;
    // The lambda captures locals by reference, so the thread has to be joined before they go out
    // of scope.
    std::thread server([&] {
      auto conn = listener->Accept();
      if (!conn) {
        answer_err = conn.error();
        return;
      }
      answer_err = binkp::Answer(Context().WithTimeout(std::chrono::minutes(10)), **conn, answer,
                                 answer_peer, &answer_res);
      (void)(*conn)->Close();
    });
    binkp::Peer none;
    binkp::Config dial = Base("2:5020/2");
    dial.Password = "Secret1";
    dial.OutboundFiles = Generated(count, size);
    binkp::SessionSummary res;
    Error err = binkp::Dial(Context().WithTimeout(std::chrono::minutes(10)), listener->Addr(), dial,
                            none, &res);
    // Joining first also makes answer_err safe to read here, because the server thread writes it
    // without a lock.
    server.join();
    if (err.failed() || answer_err.failed() || res.FilesSent.size() != static_cast<size_t>(count)) {
      state.SkipWithError(("session failed: " + err.Text() + " / " + answer_err.Text()).c_str());
      return;
    }
  }
  // For 2000 files of 10,000 bytes this counts 20,000,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * count * size);
  state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                               benchmark::Counter::kIsRate);
}
// Wall time is used because the answering side works in its own thread, which the main thread's
// CPU time would leave out.
BENCHMARK(BM_DialAnswer)
    ->Args({1, 200 * 1000 * 1000})
    ->Args({2000, 10 * 1000})
    ->ArgNames({"files", "size"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- the script's modes: real files on disk ----

std::vector<binkp::OutboundFile> FilesIn(const std::string& dir) {
  std::vector<binkp::OutboundFile> files;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, not an error.
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is sent too, while subdirectories
    // are skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto reader = mail::FileReader::Open(path);
    if (!reader) continue;
    binkp::OutboundFile f;
    f.Name = name;
    f.Size = st.st_size;
    f.ModTime = binkp::TimePoint(std::chrono::seconds(st.st_mtime));
    f.Data = std::shared_ptr<mail::ByteReader>(std::move(*reader));
    files.push_back(std::move(f));
  }
  ::closedir(d);
  return files;
}

// Stores a received file under dir, as a mailer's inbound would.
std::function<Error(const binkp::InboundFile&, mail::ByteReader&)> StoreIn(std::string dir) {
  // dir is captured by value because the returned function outlives this call's parameter.
  return [dir](const binkp::InboundFile& info, mail::ByteReader& r) -> Error {
    std::string path = dir + "/" + info.Name;
    // O_TRUNC makes a file of the same name from an earlier run get replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::FromErrno(errno, "open " + path);
    std::vector<char> buf(64 * 1024);
    Error result;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        // Errors are kept in result and the loop is left by break, so the descriptor is closed on
        // every path.
        if (!Is(n.error(), ErrEOF)) result = n.error();
        break;
      }
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
        result = Error::FromErrno(errno, "write " + path);
        break;
      }
    }
    ::close(fd);
    return result;
  };
}

// Returns 2 for wrong usage, 1 when listening, accepting or the session fails, and 0 on success.
int RunTool(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s dial|answer HOST:PORT PASSWORD|- DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], addr = argv[2], dir = argv[4];
  // A lone "-" stands for an empty password.
  const std::string password = std::string(argv[3]) == "-" ? "" : argv[3];
  Context ctx = Context().WithTimeout(std::chrono::minutes(10));
  binkp::SessionSummary res;
  Error err;
  std::int64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  if (mode == "dial") {
    binkp::Config c = Base("2:5020/2");
    c.Password = password;
    c.OutboundFiles = FilesIn(dir);
    for (const auto& f : c.OutboundFiles) bytes += f.Size;
    // Restarted after the directory has been read, so that opening the files is not part of the
    // session time.
    start = std::chrono::steady_clock::now();
    binkp::Peer none;
    err = binkp::Dial(ctx, addr, c, none, &res);
  } else if (mode == "answer") {
    auto listener = Listen(addr);
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
      return 1;
    }
    std::printf("listening\n");
    // Stdout is usually buffered when it is not a terminal; without the flush, a script waiting
    // for this line might not see it in time.
    std::fflush(stdout);
    auto conn = (*listener)->Accept(ctx);
    if (!conn) {
      std::fprintf(stderr, "%s\n", conn.error().Text().c_str());
      return 1;
    }
    // Restarted once a caller is connected, so waiting for the call is not counted.
    start = std::chrono::steady_clock::now();
    binkp::Config c = Base("2:5020/2");
    c.Password = password;
    binkp::FunctionPeer peer;
    peer.ReceiveFileFn = StoreIn(dir);
    err = binkp::Answer(ctx, **conn, c, peer, &res);
    (void)(*conn)->Close();
    struct stat st {};
    for (const auto& name : res.FilesReceived) {
      // Sizes are taken from the stored files; a name that cannot be found adds nothing to the
      // total.
      if (::stat((dir + "/" + name).c_str(), &st) == 0) bytes += st.st_size;
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err.failed()) {
    std::fprintf(stderr, "session failed: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("bytes=%lld seconds=%.3f sent=%zu received=%zu\n", static_cast<long long>(bytes),
              seconds, res.FilesSent.size(), res.FilesReceived.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only an exact "dial" or "answer" as first argument selects the tool; other arguments go to the
  // benchmark library.
  if (argc > 1 && (std::string(argv[1]) == "dial" || std::string(argv[1]) == "answer")) {
    return RunTool(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
