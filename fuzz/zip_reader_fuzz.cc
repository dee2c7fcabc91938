// The bounded ZIP reader on arbitrary bytes (packet bundles, QWK replies and
// zipped nodelists come from outside): a damaged or hostile archive gives an
// error, never a crash, and no read hands over more than its bound, whatever
// sizes the archive claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/zip/zip.h"

using namespace quorvalis;

namespace {

constexpr std::uint64_t kBound = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reader = zip::Reader::FromBytes(bytes);
  if (!reader) return 0;
  for (size_t i = 0; i < reader->Names().size() && i < 16; i++) {
    (void)reader->DeclaredSize(i);
    std::uint64_t seen = 0;
    auto n = reader->Stream(i, kBound, [&](std::string_view piece) -> Error {
      seen += piece.size();
      check(seen <= kBound);
      return {};
    });
    if (n) check(*n == seen);
    auto whole = reader->Read(i, 4096);
    if (whole) check(whole->size() <= 4096);
    auto head = reader->ReadPrefix(i, 100);
    if (head) check(head->size() <= 100);
  }
  return 0;
}
