// The nodelist parser on arbitrary bytes, read in small pieces as from a
// file: a damaged or hostile list gives entries or an error, never a crash,
// and every entry it hands over has the shape the lookups rely on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/io.h"
#include "nodelist/nodelist.h"

using namespace quorvalis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the bytes a few at a time, so lines cross reads.
class Trickle : public mail::ByteReader {
 public:
  explicit Trickle(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return Error(ErrEOF);
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    step_ = step_ % 61 + 7;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_ = 7;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Trickle in(text);
  size_t streamed = 0;
  Error err = nodelist::Parse("fuzznet", in, [&](nodelist::Entry e) -> Error {
    check(e.Network == "fuzznet");
    check(e.Name.find('\n') == std::string::npos && e.Flags.find('\n') == std::string::npos);
    streamed++;
    return {};
  });
  // Read whole from memory, the same text gives the same entries.
  auto whole = nodelist::Parse("fuzznet", text);
  check(whole.ok() == err.ok());
  if (whole) check(whole->size() == streamed);
  return 0;
}
