#include "kit/ansi/sanitize.h"

#include <cstdio>

namespace quorvalis::ansi {

std::string SanitizeLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t') {
      c = ' ';
    } else if (IsControlByte(b)) {
      c = kControlPlaceholder;
    }
  }
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (IsControlByte(b) || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvalis::ansi
