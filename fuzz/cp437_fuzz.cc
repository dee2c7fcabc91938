// Code page conversions: any CP437 bytes survive decoding and encoding
// unchanged, and encoding any text reports each unmapped code point once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "kit/ansi/cp437.h"

using namespace quorvalis::ansi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const EncodeReport back = EncodeCP437Report(DecodeCP437(in));
  if (back.bytes != in || !back.unmapped.empty()) std::abort();

  const EncodeReport r = EncodeCP437Report(in);
  std::set<char32_t> seen(r.unmapped.begin(), r.unmapped.end());
  if (seen.size() != r.unmapped.size()) std::abort();
  if (r.bytes.size() > 3 * size) std::abort();
  return 0;
}
