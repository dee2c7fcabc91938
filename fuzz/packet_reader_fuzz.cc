// The packet Reader on arbitrary bytes, handed out in chunks whose size comes
// from the input: a damaged or hostile packet ends with an error, never a
// crash, and every message read costs input bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/mail.h"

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

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ChunkedReader in(data + 1, size - 1, data[0] % 64 + 1);
  auto reader = mail::Reader::New(in);
  if (!reader.ok()) return 0;
  (void)reader->Header.OrigAddr.String();
  (void)reader->Header.DestAddr.String();
  size_t messages = 0;
  for (;;) {
    auto msg = reader->ReadMessage();
    if (!msg.ok()) break;
    messages++;
    // A packed message is at least its 14-byte fixed part and four fields.
    if (messages * 14 > size) std::abort();
    (void)msg->OrigAddr.String();
    (void)msg->DestAddr.String();
    (void)mail::FormatFTSCDate(msg->Written);
  }
  return 0;
}
