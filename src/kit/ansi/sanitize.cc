#include "kit/ansi/sanitize.h"

#include "base/strings.h"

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
  return EscapeControlBytes(text, EscapeBackslash::kYes);
}

}  // namespace quorvalis::ansi
