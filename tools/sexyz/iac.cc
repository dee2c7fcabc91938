/*
 * Escaping is a stateless byte loop; decoding defers to a scanner that keeps state between calls.
 */
#include "iac.h"

namespace sexyz {
namespace {
constexpr unsigned char kIAC = 255;
}

std::string EscapeIAC(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64);
  for (char c : data) {
    out.push_back(c);
    // Without the cast, a signed char 0xFF is -1, never 255.
    if (static_cast<unsigned char>(c) == kIAC) out.push_back(c);
  }
  return out;
}

void IACDecoder::Decode(std::string_view chunk, std::string& out) {
  scanner_.AppendData(chunk, out);
}

}  // namespace sexyz
