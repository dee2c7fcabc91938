// Last-caller posts come from other systems: any body parses without a
// crash or overflow, into no more records than it has bytes. (A field may
// scramble into a block line of its own, so records read from other systems
// need not survive being written again.)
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
  return 0;
}
