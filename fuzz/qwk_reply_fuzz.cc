// Reply packets come from callers: any bytes, read as a ZIP archive or as a
// bare message file, end in messages or an error, within bounded memory, and
// every message read back has a text no longer than its blocks allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/qwk/qwk.h"
#include "kit/zip/zip.h"

using namespace quorvalis;

namespace {
void Check(std::string_view data) {
  auto msgs = qwk::ReadMessagesDAT(data);
  if (!msgs) return;
  size_t total = 0;
  for (const auto& m : *msgs) {
    total += m.Text.size();
    auto [k, rest] = qwk::ParseQWKEKludges(m.Text);
    if (rest.size() > m.Text.size()) std::abort();
  }
  if (total > data.size()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  auto archive = zip::Reader::FromBytes(in);
  if (!archive) return 0;
  for (size_t i = 0; i < archive->Names().size() && i < 16; i++) {
    auto entry = archive->Read(i, 1 << 20);
    if (entry) Check(*entry);
  }
  return 0;
}
