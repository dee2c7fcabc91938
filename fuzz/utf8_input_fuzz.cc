// Typed bytes from a UTF-8 caller: however the input is cut into reads, the
// decoder gives the same CP437 bytes as for one read, keeps at most three
// bytes waiting, and never grows the text beyond a stand-in's length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/ansi/utf8_input.h"

using namespace quorvalis::ansi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the input is cut.
  const size_t step = data[0] % 5 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  UTF8InputDecoder whole;
  std::string one;
  whole.Feed(in, one);

  UTF8InputDecoder pieces;
  std::string many;
  for (size_t at = 0; at < in.size(); at += step) {
    pieces.Feed(in.substr(at, step), many);
    if (pieces.Pending() > 3) std::abort();
  }
  if (one != many || whole.Pending() != pieces.Pending()) std::abort();
  if (one.size() > 4 * in.size()) std::abort();
  (void)FindCursorReport(in);
  return 0;
}
