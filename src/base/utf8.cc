#include "base/utf8.h"

#include <utf8proc.h>

namespace quorvalis {

namespace {

// The length a lead byte announces; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether b may follow lead as its second byte: this rules out overlong
// forms, surrogates and code points past U+10FFFF before a sequence is
// complete, which a reader waiting for the rest of a character needs.
bool ValidSecond(unsigned char lead, unsigned char b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

DecodedRune DecodeUTF8(std::string_view text) {
  utf8proc_int32_t code_point = -1;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &code_point);
  if (n > 0 && code_point >= 0) {
    return {static_cast<char32_t>(code_point), static_cast<size_t>(n),
            DecodedRune::Status::kValid};
  }
  // Not a character: how many bytes were a valid start of one.
  auto lead = static_cast<unsigned char>(text[0]);
  size_t expected = SequenceLength(lead);
  size_t prefix = 1;
  while (prefix < expected && prefix < text.size()) {
    auto b = static_cast<unsigned char>(text[prefix]);
    if (prefix == 1 ? !ValidSecond(lead, b) : !IsContinuation(b)) break;
    prefix++;
  }
  DecodedRune out;
  out.length = prefix;
  out.status = expected > 0 && prefix == text.size() ? DecodedRune::Status::kTruncated
                                                     : DecodedRune::Status::kInvalid;
  return out;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeUTF8(text);
    if (!r.valid()) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t rune) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(rune))) {
    rune = kReplacementCharacter;
  }
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace quorvalis
