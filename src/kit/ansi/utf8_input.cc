/*
 * Converts UTF-8 input to CP437 piece by piece and finds cursor reports in raw input. Feed puts
 * the bytes kept from the last call in front of the new ones, decodes rune by rune, and hands
 * characters beyond ASCII to AppendRune. A character cut at the end goes back into carry_, the
 * only state, until the next Feed or TakePending.
 */
#include "kit/ansi/utf8_input.h"

#include "base/utf8.h"
#include "kit/ansi/cp437.h"

namespace quorvalis::ansi {

namespace {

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
  // Declared out here because in may view it until the loop ends.
  std::string joined;
  std::string_view in = bytes;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    // The kept bytes now live in joined; left in carry_ as well, they would be decoded again on
    // the next call.
    carry_.clear();
    in = joined;
  }
  size_t i = 0;
  while (i < in.size()) {
    const DecodedRune decoded = DecodeUTF8(in.substr(i));
    switch (decoded.status) {
      case DecodedRune::Status::kValid:
        // ASCII, controls included, passes as it is.
        if (decoded.rune < 0x80) {
          out.push_back(static_cast<char>(decoded.rune));
        } else {
          AppendRune(decoded.rune, out);
        }
        break;
      case DecodedRune::Status::kTruncated:
        // A character cut by the read: wait for the rest.
        carry_.assign(in.substr(i));
        // Nothing can follow a cut character, so the call ends here. E2 then 94 waits as two
        // bytes, and a third read of 80 completes the line-drawing byte C4.
        return;
      case DecodedRune::Status::kInvalid:
        // A broken sequence counts once; what follows it is read afresh.
        out.push_back('?');
        break;
    }
    // An invalid result moves on by its own length: E2 94 x gives one question mark and x, while
    // E0 80 AF gives three.
    i += decoded.length;
  }
}

std::string UTF8InputDecoder::TakePending() {
  std::string out;
  // The swap empties carry_ too, so the next Feed starts with a fresh character.
  out.swap(carry_);
  return out;
}

// Tries every ESC [ in turn, so an arrow key or a broken report does not hide a good one after it.
std::optional<CursorReport> FindCursorReport(std::string_view data) {
  for (size_t at = data.find("\x1b["); at != std::string_view::npos;
       at = data.find("\x1b[", at + 1)) {
    size_t i = at + 2;
    int values[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; k++) {
      size_t digits = 0;
      // Five digits at most keep the value under 100000 and clear of int overflow. A sixth digit
      // fails the separator or R check below.
      while (i < data.size() && data[i] >= '0' && data[i] <= '9' && digits < 5) {
        values[k] = values[k] * 10 + (data[i] - '0');
        i++;
        digits++;
      }
      // Data that ends here is an unfinished report. Failing now also keeps the reads of data[i]
      // below inside the data.
      if (digits == 0 || i >= data.size()) ok = false;
      if (ok && k == 0) ok = data[i++] == ';';
    }
    if (ok && data[i] == 'R') return CursorReport{at, i + 1, values[0], values[1]};
  }
  return std::nullopt;
}

}  // namespace quorvalis::ansi
