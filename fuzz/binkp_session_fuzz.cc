// A whole BinkP session, either role, against a peer whose bytes are the
// fuzz input: the handshake parser, the batch loop and file reception meet
// garbage, truncation and frames out of order. The session must end (the
// input runs out) with a result or an error, never a crash or a hang.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binkp/binkp.h"
#include "binkp/function_peer.h"

using namespace quorvalis;

namespace {

// Serves the input in chunks; what the session writes is counted and
// dropped. Close may come from another of the session's threads.
class ScriptStream final : public binkp::Stream {
 public:
  ScriptStream(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error(ErrClosed);
    if (buf.empty()) return size_t{0};
    if (pos_ >= size_) return Error(ErrEOF);
    const size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Write(std::string_view data) override {
    if (closed_) return Error(ErrClosed);
    written_ += data.size();
    return {};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> written_{0};
};

binkp::OutboundFile Outbound(std::string name, std::string data) {
  binkp::OutboundFile f;
  f.Name = std::move(name);
  f.Size = static_cast<std::int64_t>(data.size());
  f.Data = std::make_shared<mail::StringReader>(std::move(data));
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  ScriptStream stream(data + 2, size - 2, data[1] % 64 + 1);

  binkp::Config cfg;
  cfg.OurAddresses = {"2:5020/1"};
  cfg.SysName = "Fuzz";
  if (mode & 2) cfg.Password = "pw";
  cfg.NoCRAM = (mode & 4) != 0;
  binkp::FunctionPeer peer;
  if (mode & 8) {
    cfg.PasswordsByAddress = true;
    peer.PasswordForAddresses = [](const std::vector<std::string>& addrs) {
      return std::pair<std::string, bool>(addrs.empty() ? "" : "pw", addrs.size() < 3);
    };
  }
  if (mode & 16) cfg.OutboundFiles = {Outbound("a.pkt", "abc"), Outbound("b b.pkt", "")};
  int rescans = 0;
  if (mode & 32) {
    peer.RescanOutboundFilesFn = [&rescans] {
      std::vector<binkp::OutboundFile> files;
      if (rescans++ == 0) files.push_back(Outbound("late.pkt", "late"));
      return files;
    };
  }
  const bool refuse = (mode & 64) != 0;
  peer.ReceiveFileFn = [refuse](const binkp::InboundFile& info, mail::ByteReader& r) -> Error {
    if (info.Size < 0) std::abort();
    if (refuse) return Error::New("refused");
    char buf[512];
    for (;;) {
      auto n = r.Read(buf);
      if (!n.ok()) return Is(n.error(), ErrEOF) ? Error() : n.error();
      if (*n == 0 || *n > sizeof(buf)) std::abort();
    }
  };

  binkp::SessionSummary result;
  Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  Error err = (mode & 1) ? binkp::DialStream(ctx, stream, cfg, peer, &result)
                         : binkp::Answer(ctx, stream, cfg, peer, &result);
  (void)err.Text();
  if (rescans > 1000) std::abort();
  return 0;
}
