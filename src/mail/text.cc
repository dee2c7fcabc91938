#include "mail/text.h"

#include <cstdint>

#include "kit/ansi/cp437.h"

namespace quorvalis::mail {

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; k++) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string EncodeUTF8AsCP437(std::string_view s) { return ansi::EncodeCP437Report(s).bytes; }

std::string InboundToCP437(std::string_view s) {
  bool high = false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      high = true;
      break;
    }
  }
  if (!high || !IsValidUTF8(s)) return std::string(s);
  return EncodeUTF8AsCP437(s);
}

}  // namespace quorvalis::mail
