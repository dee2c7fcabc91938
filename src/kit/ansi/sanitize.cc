/*
 * Deals with control bytes in text in three ways. SanitizeLine swaps them one for one, so the
 * length stays the same; EscapeControls passes the text to a shared helper; CleanStoredText also
 * removes NULs and complete ESC[ sequences, so its result can be shorter.
 */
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

std::string CleanStoredText(std::string_view text, TextShape shape) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20) {
      out.push_back(c);
    } else if (b == 0) {
      // dropped
    } else if (c == '\t') {
      out.push_back(shape == TextShape::kBody ? c : ' ');
    } else if ((c == '\n' || c == '\r') && shape == TextShape::kBody) {
      out.push_back(c);
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      const bool letter = j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') ||
                                              (text[j] >= 'a' && text[j] <= 'z'));
      if (letter) {
        // Stops on the final letter; the loop's own ++i then steps past it.
        i = j;
      } else {
        // Only the ESC is replaced here; the [ and what follows are handled as ordinary bytes in
        // the next rounds.
        out.push_back(kControlPlaceholder);
      }
    } else {
      out.push_back(kControlPlaceholder);
    }
  }
  return out;
}

}  // namespace quorvalis::ansi
