// UTF-8 decoding and encoding, on utf8proc: the one place that reads code
// points out of bytes. Valid means what Unicode and utf8proc call valid:
// shortest form, no surrogates, nothing past U+10FFFF.
//
// Callers differ in what they make of bad bytes (one U+FFFD per byte as Go
// does, one "?" per broken sequence, waiting for the rest of a character cut
// by a read), so DecodeUTF8 says what it found and each caller decides.
//
// Thread-safety: no state; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvalis {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedRune {
  enum class Status {
    kValid,      // a whole character of length bytes
    kInvalid,    // length bytes that cannot be completed into a character
    kTruncated,  // the text ends inside a character that was valid so far
  };
  char32_t rune = kReplacementCharacter;  // the character, U+FFFD unless kValid
  // kValid: the character's bytes. Otherwise the longest start of a valid
  // sequence (the "maximal subpart"), at least 1: where to read on afresh.
  size_t length = 1;
  Status status = Status::kInvalid;

  bool valid() const { return status == Status::kValid; }
};

// The character at the start of text, which must not be empty.
DecodedRune DecodeUTF8(std::string_view text);

// Whether all of text is valid UTF-8 (a character cut at the end is not).
bool IsValidUTF8(std::string_view text);

// Appends the UTF-8 form of a code point; surrogates and values past
// U+10FFFF are written as U+FFFD.
void AppendUTF8(std::string& out, char32_t rune);

}  // namespace quorvalis
