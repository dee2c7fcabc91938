/*
 * Fills screen templates with values and prepares screen text for a terminal. RenderSpans does the
 * main work in one pass over the template: it copies literal text, swaps each recognised
 * placeholder for its value and notes the byte range the value took. Render hands back only the
 * text of that result. Rendered::Append joins two results and shifts the noted ranges to fit.
 */
#include "kit/ansi/screen.h"

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::ansi {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameByte(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Length of a cursor-position sequence ESC [ digits ;? digits H at the start
// of s, or 0.
size_t CursorPositionLength(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t i = 2;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // A sequence cut off before its H gives 0, and so does a second semicolon. The shortest match is
  // ESC [ H, with length 3.
  return i < s.size() && s[i] == 'H' ? i + 1 : 0;
}

// The sign of width picks the side and its magnitude the column count: Bob at 6 gets three spaces
// in front, at -6 three behind, at 2 becomes Bo, and at 0 nothing is left.
std::string PadToWidth(std::string_view value, int width) {
  const size_t m = static_cast<size_t>(std::abs(width));
  if (value.size() >= m) return std::string(value.substr(0, m));
  const std::string pad(m - value.size(), ' ');
  return width > 0 ? pad + std::string(value) : std::string(value) + pad;
}

}  // namespace

Result<std::string> LoadScreen(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return Errorf("ansi: read screen %s: %w", path, data.error());
  return std::move(*data);
}

std::string StripLeadingScreenClear(std::string_view text) {
  // Each pass removes at least three bytes or returns, so the loop ends even when text is nothing
  // but such sequences.
  for (;;) {
    if (text.substr(0, 4) == "\x1b[2J") {
      text.remove_prefix(4);
    } else if (const size_t n = CursorPositionLength(text); n > 0) {
      text.remove_prefix(n);
    } else {
      return std::string(text);
    }
  }
}

void Rendered::Append(const Rendered& other) {
  // Taken before the text grows: with 8 bytes already here, a value at [1, 9) in other lands at
  // [9, 17).
  const size_t base = Text.size();
  Text.append(other.Text);
  for (const Span& v : other.Values) Values.push_back({base + v.begin, base + v.end});
}

std::string Render(std::string_view tmpl, const Vars& vars) {
  return std::move(RenderSpans(tmpl, vars).Text);
}

Rendered RenderSpans(std::string_view tmpl, const Vars& vars) {
  Rendered rendered;
  std::string& out = rendered.Text;
  out.reserve(tmpl.size());
  const auto insert = [&](const std::string& value) {
    const size_t begin = out.size();
    // Cleaning replaces byte for byte, so a value padded beforehand keeps its width. An empty
    // value leaves no span.
    out.append(SanitizeLine(value));
    if (out.size() > begin) rendered.Values.push_back({begin, out.size()});
  };
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    // {NAME} or {NAME:-?DIGITS}
    size_t j = open + 1;
    while (j < tmpl.size() && IsNameByte(tmpl[j])) ++j;
    const std::string_view name = tmpl.substr(open + 1, j - open - 1);
    std::string_view width_text;
    bool matched = false;
    if (!name.empty() && j < tmpl.size()) {
      if (tmpl[j] == '}') {
        matched = true;
      } else if (tmpl[j] == ':') {
        size_t k = j + 1;
        if (k < tmpl.size() && tmpl[k] == '-') ++k;
        const size_t digits = k;
        while (k < tmpl.size() && IsDigit(tmpl[k])) ++k;
        if (k > digits && k < tmpl.size() && tmpl[k] == '}') {
          width_text = tmpl.substr(j + 1, k - j - 1);
          matched = true;
          // From here j is on the closing brace in both forms; the placeholder's end and the next
          // i are counted from it.
          j = k;
        }
      }
    }
    if (!matched) {
      out.push_back('{');
      // Only the brace is consumed, so a placeholder can start at the very next byte: {{NAME}}
      // gives {Bob}.
      i = open + 1;
      continue;
    }
    const std::string_view placeholder = tmpl.substr(open, j + 1 - open);
    i = j + 1;
    auto it = vars.find(ToUpper(name));
    if (it == vars.end()) {
      out.append(placeholder);
      continue;
    }
    if (width_text.empty()) {
      insert(it->second);
      continue;
    }
    const std::optional<std::int64_t> width = ParseInt(width_text);
    // A number ParseInt rejects, or one past kMaxFieldWidth either way, leaves the value unpadded
    // and uncut. The check also keeps the cast to int below in range.
    if (!width || *width > kMaxFieldWidth || *width < -kMaxFieldWidth) {
      insert(it->second);
    } else {
      // Padding comes before insert, so the added spaces count as part of the value's span.
      insert(PadToWidth(it->second, static_cast<int>(*width)));
    }
  }
  if (i < tmpl.size()) out.append(tmpl.substr(i));
  return rendered;
}

std::string FG(int color, bool bright) {
  // Colours 0 to 7 give codes 30 to 37. The plain form does not switch off brightness set earlier.
  return bright ? Sprintf("\x1b[1;%dm", 30 + color) : Sprintf("\x1b[%dm", 30 + color);
}

std::string ToCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dropping this CR lets the LF branch write the pair once. In CR CR LF the first CR is not
    // followed by LF and stays, so converting twice changes nothing more.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace quorvalis::ansi
