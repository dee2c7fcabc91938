/*
 * Replaces fill tokens so that template lines reach the right margin, and separately tells
 * preformatted text from flowing text and word-wraps the latter. Both Layout forms and
 * RenderLayout end in LayoutProtected, which cuts the text at CR LF and hands each line with its
 * offset to layoutLine. That finds the tokens, measures the line without them and shares out the
 * width left over. The detection and wrapping functions split at LF instead and keep no state.
 * Widths are counted in bytes throughout.
 */
#include "kit/ansi/layout.h"

#include <algorithm>

#include "base/strings.h"
#include "kit/ansi/screen.h"

namespace quorvalis::ansi {
namespace {

// A token's place in its line as byte offsets, end exclusive. findFillTokens returns them in
// ascending order without overlap, which layoutLine relies on when it copies the text between
// them.
struct fillToken {
  size_t start;
  size_t end;
  char ch;
  int count;  // -1: flexible
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of an ESC [ [0-9;]* letter sequence at the start of s, or 0.
size_t EscapeLength(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t i = 2;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == ';')) ++i;
  // A sequence cut off at the end, or one with another byte such as the ? in ESC[?25l, gives 0 and
  // counts as visible text.
  return i < s.size() && IsLetter(s[i]) ? i + 1 : 0;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = EscapeLength(s.substr(i)); n > 0) {
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Byte ranges of the whole text that hold values, not template syntax, and
// where the line being laid out starts in that text.
struct Protected {
  const std::vector<Rendered::Span>* values = nullptr;
  size_t line_start = 0;

  bool Overlaps(size_t begin, size_t end) const {
    if (values == nullptr) return false;
    for (const Rendered::Span& v : *values) {
      // The ranges are half-open: with line_start 10, a token at 0-8 covers 10-18, so a value at
      // 18 only touches it, while one starting at 17 turns it into plain text. One shared byte is
      // enough, so a value cannot complete a token begun in the template.
      if (v.begin < line_start + end && line_start + begin < v.end) return true;
    }
    return false;
  }
};

std::vector<fillToken> findFillTokens(std::string_view line, const Protected& data) {
  static constexpr std::string_view kOpen = "{FILL:";
  std::vector<fillToken> tokens;
  size_t pos = 0;
  for (;;) {
    const size_t a = line.find(kOpen, pos);
    if (a == std::string_view::npos) break;
    // Resuming right behind the opening lets a rejected candidate contain a token: in
    // {FILL:{FILL:-} the second one is found.
    pos = a + kOpen.size();
    if (a + 7 >= line.size()) continue;
    // The fill byte may be } or : itself, so {FILL:}} fills with }.
    const char ch = line[a + 6];
    if (line[a + 7] == '}') {
      if (data.Overlaps(a, a + 8)) continue;
      tokens.push_back({a, a + 8, ch, -1});
      pos = a + 8;
      continue;
    }
    if (line[a + 7] != ':') continue;
    size_t j = a + 8;
    while (j < line.size() && IsDigit(line[j])) ++j;
    if (j == a + 8 || j >= line.size() || line[j] != '}') continue;
    const std::optional<std::int64_t> n = ParseInt(line.substr(a + 8, j - a - 8));
    // Only digits get here, so a count cannot be negative and be taken for the flexible -1.
    if (!n || *n > kMaxFieldWidth || data.Overlaps(a, j + 1)) continue;
    tokens.push_back({a, j + 1, ch, static_cast<int>(*n)});
    pos = j + 1;
  }
  return tokens;
}

std::string layoutLine(std::string_view line, int width, const Protected& data) {
  const std::vector<fillToken> tokens = findFillTokens(line, data);
  if (tokens.empty()) return std::string(line);

  // trimTrailingPaddingAfterLastFill: invisible leftovers after the last
  // fill would otherwise push the fills short of the margin.
  const size_t last_end = tokens.back().end;
  if (TrimSpace(StripEscapes(line.substr(last_end))).empty()) line = line.substr(0, last_end);

  std::string plain;
  plain.reserve(line.size());
  size_t at = 0;
  // Counted wide: a sysop template with thousands of fixed fills must not
  // overflow the sum.
  std::int64_t fixed = 0;
  int flexible = 0;
  for (const fillToken& t : tokens) {
    plain.append(line.substr(at, t.start - at));
    at = t.end;
    if (t.count < 0) {
      ++flexible;
    } else {
      fixed += t.count;
    }
  }
  plain.append(line.substr(at));
  const std::int64_t visible = VisibleWidth(plain);

  std::int64_t share = 0, extra = 0;
  if (flexible > 0) {
    // The difference may be negative, as for {FILL:-:20}|{FILL:=} at width 10 (10 - 1 - 20);
    // flexible tokens then vanish while fixed ones keep their full count.
    const std::int64_t free = std::max<std::int64_t>(std::int64_t{width} - visible - fixed, 0);
    share = free / flexible;
    extra = free % flexible;
  }

  std::string out;
  out.reserve(line.size() + static_cast<size_t>(fixed) + static_cast<size_t>(std::max(width, 0)));
  at = 0;
  int flex_seen = 0;
  for (const fillToken& t : tokens) {
    out.append(line.substr(at, t.start - at));
    at = t.end;
    std::int64_t copies = t.count;
    if (t.count < 0) {
      ++flex_seen;
      // The last flexible token takes the remainder so that the line ends at the margin:
      // ab{FILL:=}cd{FILL:=} at width 9 has 5 free, giving 2 and then 3.
      copies = flex_seen == flexible ? share + extra : share;
    }
    out.append(static_cast<size_t>(copies), t.ch);
  }
  out.append(line.substr(at));
  return out;
}

std::string LayoutProtected(std::string_view text, int width,
                            const std::vector<Rendered::Span>* values) {
  std::string out;
  out.reserve(text.size() + 80);
  size_t pos = 0;
  for (;;) {
    const size_t crlf = text.find("\r\n", pos);
    // Value spans count from the start of the whole text, so the line's offset goes with it.
    const Protected data{values, pos};
    if (crlf == std::string_view::npos) {
      out += layoutLine(text.substr(pos), width, data);
      return out;
    }
    out += layoutLine(text.substr(pos, crlf - pos), width, data);
    out += "\r\n";
    pos = crlf + 2;
  }
}

}  // namespace

std::string Layout(std::string_view text, int width) {
  return LayoutProtected(text, width, nullptr);
}

std::string Layout(const Rendered& rendered, int width) {
  return LayoutProtected(rendered.Text, width, &rendered.Values);
}

std::string RenderLayout(std::string_view tmpl, const Vars& vars, int width) {
  return Layout(RenderSpans(tmpl, vars), width);
}

int VisibleWidth(std::string_view text) {
  size_t hidden = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      if (const size_t n = EscapeLength(text.substr(i)); n > 0) {
        hidden += n;
        i += n;
        continue;
      }
    }
    ++i;
  }
  return static_cast<int>(text.size() - hidden);
}

bool HasEscapeCodes(std::string_view text) { return text.find("\x1b[") != std::string_view::npos; }

bool HasArtBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, where 0xDB would be negative and fail the test.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xB0 && b <= 0xDF;
  });
}

bool HasAlignedSpacing(std::string_view text) {
  int lines = 0;
  size_t pos = 0;
  for (;;) {
    const size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    const size_t first = line.find_first_not_of(' ');
    // Indentation is skipped so that evenly indented text is not taken for columns.
    line = first == std::string_view::npos ? std::string_view() : line.substr(first);
    if (line.find("   ") != std::string_view::npos && ++lines > 2) return true;
    if (lf == std::string_view::npos) return false;
    pos = lf + 1;
  }
}

bool IsPreformatted(std::string_view text) {
  return HasEscapeCodes(text) || HasArtBytes(text) || HasAlignedSpacing(text);
}

std::vector<std::string> WrapText(std::string_view text, int width) {
  // With a width of 0 the cutting loop below would remove nothing and never end.
  const size_t w = width <= 0 ? 1 : static_cast<size_t>(width);
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t lf = text.find('\n', pos);
    std::string_view para = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    while (!para.empty() && para.back() == '\r') para.remove_suffix(1);

    std::string current;
    size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && IsSpace(para[i])) ++i;
      if (i >= para.size()) break;
      const size_t start = i;
      while (i < para.size() && !IsSpace(para[i])) ++i;
      std::string_view word = para.substr(start, i - start);
      while (word.size() > w) {
        // The line so far goes out first to keep the words in order. The last piece of a cut word
        // stays in word and may share a line with the next.
        if (!current.empty()) {
          lines.push_back(std::move(current));
          current.clear();
        }
        lines.emplace_back(word.substr(0, w));
        word.remove_prefix(w);
      }
      if (current.empty()) {
        current = word;
      } else if (current.size() + 1 + word.size() > w) {
        // The + 1 is the joining space: "a bc" fits a width of 4, "a bcd" needs 5.
        lines.push_back(std::move(current));
        current = word;
      } else {
        current += ' ';
        current += word;
      }
    }
    lines.push_back(std::move(current));  // a paragraph without words is one empty line
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

}  // namespace quorvalis::ansi
