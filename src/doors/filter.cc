// Layers over a door's output: the telnet preamble stripper and the filter
// that adds CR before bare LF and reduces colours to the 16 ANSI ones.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "doors/doors.h"

namespace quorvalis::doors {

namespace {

// The index is built from bits, 1 for red, 2 for green and 4 for blue, with 8 added for the bright
// half. nearestANSI computes its results in the same numbering, so the order must not change.
constexpr RGB ansiPalette[16] = {{0, 0, 0},     {170, 0, 0},    {0, 170, 0},    {170, 85, 0},
                                 {0, 0, 170},   {170, 0, 170},  {0, 170, 170},  {170, 170, 170},
                                 {85, 85, 85},  {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
                                 {85, 85, 255}, {255, 85, 255}, {85, 255, 255}, {255, 255, 255}};

// Bounds how much text is held back when a sequence has no final byte.
constexpr size_t kMaxSequence = 64;

}  // namespace

// matched_ carries over between calls, so a preamble split across chunks is still recognised.
// Bytes that match are withheld until the outcome is known.
std::string PreambleStripper::Filter(std::string_view chunk) {
  if (done_) return std::string(chunk);
  size_t i = 0;
  while (i < chunk.size() && !done_) {
    if (chunk[i] == telnetPreamble[matched_]) {
      i++;
      if (++matched_ == telnetPreamble.size()) done_ = true;
      continue;
    }
    // Not the preamble after all: what matched so far was real output.
    done_ = true;
    // The withheld bytes may have come in earlier chunks, so they are rebuilt from the constant,
    // which they matched exactly.
    return std::string(telnetPreamble.substr(0, matched_)) + std::string(chunk.substr(i));
  }
  return std::string(chunk.substr(i));
}

std::string PreambleStripper::Flush() {
  if (done_) return {};
  done_ = true;
  return std::string(telnetPreamble.substr(0, matched_));
}

std::string outputFilter::Filter(std::string_view in) {
  std::string ready;
  for (char c : in) {
    if (collecting_) {
      seq_ += c;
      auto b = static_cast<unsigned char>(c);
      // An escape not followed by '[' is let go after two bytes, as in ESC ( B, where the B then
      // passes as plain text.
      if (seq_.size() == 2 && c != '[') {
        ready += seq_;
      } else if (seq_.size() > kMaxSequence) {
        ready += seq_;
      } else if (seq_.size() > 2 && b >= 0x40 && b <= 0x7e) {
        // Only sequences ending in 'm' set colours. The substr drops the leading ESC [ and the
        // final m, leaving the parameters.
        ready += c == 'm' ? rewriteSGR(std::string_view(seq_).substr(2, seq_.size() - 3)) : seq_;
      } else {
        continue;
      }
      seq_.clear();
      collecting_ = false;
      continue;
    }
    if (ansi16_ && c == '\x1b') {
      collecting_ = true;
      seq_.assign(1, c);
      continue;
    }
    // last_ outlives the call, so a CR at the end of one chunk still keeps the LF that opens the
    // next from getting a second CR.
    if (crlf_ && c == '\n' && last_ != '\r') ready += '\r';
    ready += c;
    last_ = c;
  }
  return ready;
}

std::string outputFilter::Flush() {
  collecting_ = false;
  return std::exchange(seq_, std::string());
}

std::string FilterChain::Filter(std::string_view chunk) {
  std::string data(chunk);
  for (auto* f : filters_) data = f->Filter(data);
  return data;
}

std::string FilterChain::Flush() {
  // What an earlier filter held back still passes through the later ones.
  std::string data;
  for (auto* f : filters_) {
    // Each filter first handles what the earlier ones released, then adds its own remainder, which
    // keeps the bytes in order.
    data = f->Filter(data);
    data += f->Flush();
  }
  return data;
}

RGB xterm256(int n) {
  if (n < 0 || n > 255) return {};
  if (n < 16) return ansiPalette[n];
  if (n < 232) {
    int m = n - 16;
    // Cube steps 0 to 5 give 0, 95, 135, 175, 215 and 255. For 208, m is 192, with steps 5, 2 and
    // 0, hence (255,135,0).
    auto level = [](int l) { return l == 0 ? 0 : 40 * l + 55; };
    return {level(m / 36), level((m / 6) % 6), level(m % 6)};
  }
  int g = 10 * (n - 232) + 8;
  return {g, g, g};
}

int nearestANSI(bool background, int r, int g, int b) {
  int hi = std::max({r, g, b});
  int lo = std::min({r, g, b});
  // A small spread between channels means grey, which is chosen by brightness alone; the
  // half-of-highest test below would light all three bits for most greys.
  if (hi - lo < 48) {
    if (background) return hi <= 127 ? 0 : 7;
    if (hi < 64) return 0;
    if (hi <= 127) return 8;
    if (hi >= 224) return 15;
    return 7;
  }
  int c = 0;
  // A channel counts when it reaches half the highest one. For (255,135,0) that is red and green,
  // 3, and 255 is bright enough to add 8, giving 11, bright yellow.
  if (2 * r >= hi) c |= 1;
  if (2 * g >= hi) c |= 2;
  if (2 * b >= hi) c |= 4;
  if (!background && hi >= 208) c += 8;
  return c;
}

std::string colorSGR(bool background, int c) {
  if (background) return std::to_string(c % 8 + 40);
  // The 22 switches off bold, which an earlier bright colour may have left on. Bright colours use
  // bold instead: 11 becomes "1;33".
  if (c < 8) return "22;" + std::to_string(c + 30);
  return "1;" + std::to_string(c + 22);
}

// Works on whole parameter lists and returns the sequence unchanged if any part is not a plain
// number. values and parts run in step, with an empty part counted as 0.
std::string rewriteSGR(std::string_view params) {
  std::string original = "\x1b[" + std::string(params) + "m";
  std::vector<std::string> parts = Split(ReplaceAll(params, ":", ";"), ";");
  std::vector<int> values;
  for (const auto& p : parts) {
    if (p.empty()) {
      values.push_back(0);
      continue;
    }
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return original;
    }
    auto v = ParseInt(p);
    // Absurdly long numbers are no colour we know; keep the sequence as it was.
    if (!v || *v > 1000000) return original;
    values.push_back(static_cast<int>(*v));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < values.size();) {
    int v = values[i];
    bool bg = v == 48;
    // The bounds check leaves an incomplete "38;5" to the last branch, which copies both numbers
    // as they were.
    if ((v == 38 || v == 48) && i + 2 < values.size() && values[i + 1] == 5) {
      RGB c = xterm256(values[i + 2]);
      out.push_back(colorSGR(bg, nearestANSI(bg, c.R, c.G, c.B)));
      i += 3;
    } else if ((v == 38 || v == 48) && i + 4 < values.size() && values[i + 1] == 2) {
      out.push_back(colorSGR(bg, nearestANSI(bg, values[i + 2], values[i + 3], values[i + 4])));
      i += 5;
    } else if (v >= 90 && v <= 97) {
      out.push_back(colorSGR(false, v - 82));
      i++;
    } else if (v >= 100 && v <= 107) {
      out.push_back(colorSGR(true, v - 100));
      i++;
    } else {
      // Copies the original text and not the number, so empty parts and leading zeros survive.
      out.push_back(parts[i]);
      i++;
    }
  }
  return "\x1b[" + Join(out, ";") + "m";
}

}  // namespace quorvalis::doors
