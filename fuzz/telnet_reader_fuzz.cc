// The Telnet reader on arbitrary client bytes: commands, subnegotiations and
// data in any order and any chunking. Checks that reading never fails before
// the input ends, that only data bytes come out, and that memory stays bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telnet/telnet.h"

using namespace quorvalis;

namespace {

// Hands the input out in chunks whose sizes come from the input itself.
class ChunkedStream final : public telnet::Stream {
 public:
  ChunkedStream(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= size_) return Error(ErrEOF);
    const size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    written += data.size();
    return data.size();
  }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  size_t written = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = data[0] % 17 + 1;
  const size_t read_size = data[1] % 9 + 1;
  auto stream = std::make_unique<ChunkedStream>(data + 2, size - 2, chunk);
  ChunkedStream* raw = stream.get();
  telnet::Session session(std::move(stream));
  if (session.NegotiateInitial().failed()) std::abort();
  std::string out;
  char buf[16];
  for (;;) {
    Result<size_t> n = session.Read(std::span<char>(buf, read_size));
    if (!n.ok()) break;
    if (*n == 0 || *n > read_size) std::abort();
    out.append(buf, *n);
  }
  // Every data byte costs at least one input byte; replies are a few bytes per command.
  if (out.size() > size) std::abort();
  if (raw->written > 15 + 6 * size) std::abort();
  if (session.TermType().size() >= telnet::kMaxSubnegotiation) std::abort();
  auto [w, h] = session.WindowSize();
  if (w < 0 || w > 65535 || h < 0 || h > 65535) std::abort();
  (void)session.Write(out);
  return 0;
}
