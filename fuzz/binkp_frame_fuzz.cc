// The BinkP frame reader on arbitrary bytes in arbitrary chunks, and the
// helpers that take frame arguments apart (file names, CRAM-MD5 offers,
// transcript lines). Every frame read must encode back to the bytes it came
// from, and quoting a name must survive the way back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binkp/frame.h"

using namespace quorvalis;

namespace {

class ChunkedReader final : public mail::ByteReader {
 public:
  ChunkedReader(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ >= size_) return Error(ErrEOF);
    const size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  ChunkedReader r(in, n, data[0] % 32 + 1);
  size_t consumed = 0;
  for (;;) {
    auto f = binkp::ReadFrame(r);
    if (!f.ok()) break;
    if (f->payload.size() > binkp::kMaxFramePayload) std::abort();
    mail::StringWriter w;
    if (binkp::WriteFrame(w, f->is_data, f->payload).failed()) std::abort();
    if (w.str() != std::string(reinterpret_cast<const char*>(in) + consumed, w.str().size()))
      std::abort();
    consumed += w.str().size();
    if (consumed != r.pos()) std::abort();

    (void)binkp::FrameLine(f->is_data, f->payload);
    if (f->is_data || f->payload.empty()) continue;
    std::string_view arg = f->argument();
    std::string name = binkp::DequoteFileName(arg);
    if (name.size() > arg.size()) std::abort();
    if (binkp::DequoteFileName(binkp::QuoteFileName(arg)) != arg) std::abort();
    if (auto c = binkp::ParseCRAMChallenge(arg)) {
      if (c->empty() || binkp::CramDigest("pw", *c).size() != 32) std::abort();
    }
    (void)binkp::CommandName(f->command());
  }
  return 0;
}
