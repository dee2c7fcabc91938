/*
 * Looks for a high byte first, so plain ASCII is copied without validation or conversion.
 */
#include "mail/text.h"

#include "kit/ansi/cp437.h"

namespace quorvalis::mail {

std::string EncodeUTF8AsCP437(std::string_view s) { return ansi::EncodeCP437Report(s).bytes; }

std::string InboundToCP437(std::string_view s) {
  bool high = false;
  for (char c : s) {
    // Where char is signed, such bytes are negative and would fail the comparison without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) {
      high = true;
      break;
    }
  }
  if (!high || !IsValidUTF8(s)) return std::string(s);
  return EncodeUTF8AsCP437(s);
}

}  // namespace quorvalis::mail
