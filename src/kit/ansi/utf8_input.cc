#include "kit/ansi/utf8_input.h"

#include "kit/ansi/cp437.h"

namespace quorvalis::ansi {

namespace {

// The length a lead byte announces; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether b may follow lead as its second byte (rules out overlong forms,
// surrogates and code points past U+10FFFF before the sequence is complete).
bool ValidSecond(unsigned char lead, unsigned char b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// How many bytes from the start of s form a valid prefix of the sequence
// its lead byte announces (at most its length).
size_t ValidPrefix(std::string_view s, size_t length) {
  auto lead = static_cast<unsigned char>(s[0]);
  size_t n = 1;
  while (n < length && n < s.size()) {
    auto b = static_cast<unsigned char>(s[n]);
    if (n == 1 ? !ValidSecond(lead, b) : !IsContinuation(b)) break;
    n++;
  }
  return n;
}

void AppendRune(char32_t rune, std::string& out) {
  if (int b = RuneToCP437(rune); b >= 0) {
    out.push_back(static_cast<char>(b));
    return;
  }
  std::string_view t = Transliteration(rune);
  if (!t.empty()) {
    out.append(t);
    return;
  }
  out.push_back('?');
}

}  // namespace

void UTF8InputDecoder::Feed(std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view in = bytes;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    carry_.clear();
    in = joined;
  }
  size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      i++;
      continue;
    }
    size_t length = SequenceLength(lead);
    if (length == 0) {
      out.push_back('?');
      i++;
      continue;
    }
    size_t valid = ValidPrefix(in.substr(i), length);
    if (valid == length) {
      size_t n = 0;
      char32_t rune = DecodeUTF8(in.substr(i, length), &n);
      AppendRune(rune, out);
      i += length;
      continue;
    }
    if (i + valid == in.size()) {
      // A character cut by the read: wait for the rest.
      carry_.assign(in.substr(i));
      return;
    }
    // A broken sequence counts once; what follows it is read afresh.
    out.push_back('?');
    i += valid;
  }
}

std::string UTF8InputDecoder::TakePending() {
  std::string out;
  out.swap(carry_);
  return out;
}

std::optional<CursorReport> FindCursorReport(std::string_view data) {
  for (size_t at = data.find("\x1b["); at != std::string_view::npos;
       at = data.find("\x1b[", at + 1)) {
    size_t i = at + 2;
    int values[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; k++) {
      size_t digits = 0;
      while (i < data.size() && data[i] >= '0' && data[i] <= '9' && digits < 5) {
        values[k] = values[k] * 10 + (data[i] - '0');
        i++;
        digits++;
      }
      if (digits == 0 || i >= data.size()) ok = false;
      if (ok && k == 0) ok = data[i++] == ';';
    }
    if (ok && data[i] == 'R') return CursorReport{at, i + 1, values[0], values[1]};
  }
  return std::nullopt;
}

}  // namespace quorvalis::ansi
