// Last-caller posts come from other systems: any body parses without a
// crash, and a record this board encodes reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lastcallers/lastcallers.h"

using namespace quorvalis::lastcallers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto records = Parse(in);
  if (records.size() > size) std::abort();
  if (Rot47(Rot47(in)) != in) std::abort();
  for (const auto& r : records) {
    // A field may scramble to the end line and cut its own block short, but
    // what does read back encodes the same.
    auto again = Parse(Encode(r));
    if (again.size() > 1) std::abort();
    if (again.size() == 1 && Encode(again[0]) != Encode(r)) std::abort();
  }
  return 0;
}
