/*
 * Builds the quote block of a reply and wraps long text without losing quote marks. QuoteLines
 * splits the body into lines, drops or prefixes each one using the author's Initials, and passes
 * the joined result through WrapLongLines. Characters are counted and cut on decoded code points,
 * so a multi-byte character is never split, and the pieces are encoded back to UTF-8 for output.
 */
#include "textfmt/textfmt.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include "base/strings.h"

namespace quorvalis::textfmt {

namespace {

const RE2& alreadyQuoted() {
  // Up to four letters or digits may stand before the '>': " SS> hi" counts as quoted, "hello> hi"
  // does not.
  static const RE2 re(R"(^ ?[\pL\pN]{0,4}>)");
  return re;
}

const RE2& quotePrefix() {
  // Only ASCII can match, so the captured prefix has as many bytes as characters; WrapLongLines
  // relies on that when it subtracts and skips prefix.size().
  static const RE2 re(R"(^( ?[A-Za-z0-9]{0,4}>+ ?))");
  return re;
}

// Code points of UTF-8 text; an invalid byte reads as U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      // Stepping over a single byte keeps the loop moving and lets decoding resume at the next
      // one.
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

void Append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) Append(out, cp);
  return out;
}

bool LetterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

char32_t Upper(char32_t cp) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}
char32_t Lower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// CR LF and lone CRs become LF, then the text is split at LF.
std::vector<std::string> Lines(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // "a\r\nb\rc" becomes the three lines a, b and c: the LF of a CR LF pair is skipped so that it
    // adds no empty line.
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
      continue;
    }
    normal += text[i];
  }
  return Split(normal, "\n");
}

// "---" alone or followed by a space counts; a longer rule such as "-----" does not.
bool IsTearLine(std::string_view line) { return line == "---" || line.starts_with("--- "); }

std::u32string TrimSpaces(std::u32string s, bool leading) {
  if (leading) {
    size_t i = 0;
    while (i < s.size() && s[i] == U' ') i++;
    return s.substr(i);
  }
  while (!s.empty() && s.back() == U' ') s.pop_back();
  return s;
}

}  // namespace

std::string Initials(std::string_view name) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t cp : Decode(name)) {
    if (LetterOrDigit(cp)) {
      word.push_back(cp);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return "XX";
  std::string out;
  // One word gives its first two characters, "sam" becoming "Sa"; several give the first and last
  // word's, "John van Dyke" becoming "JD".
  if (words.size() == 1) {
    Append(out, Upper(words[0][0]));
    if (words[0].size() > 1) Append(out, Lower(words[0][1]));
    return out;
  }
  Append(out, Upper(words.front()[0]));
  Append(out, Upper(words.back()[0]));
  return out;
}

std::vector<std::string> QuoteLines(std::string_view body, std::string_view from,
                                    std::string_view to) {
  std::string recipient = TrimSpace(to);
  if (recipient.empty()) recipient = "All";
  std::string header = " -=> " + std::string(from) + " wrote to " + recipient + " <=-";
  std::string prefix = " " + Initials(from) + "> ";

  std::vector<std::string> quoted;
  for (const std::string& line : Lines(body)) {
    if (!line.empty() && line[0] == '\x01') continue;
    // Everything from the tear line on is left out, not just the line itself.
    if (IsTearLine(line)) break;
    if (line.starts_with(" * Origin:") || line.starts_with("SEEN-BY:") ||
        line.starts_with("PATH:")) {
      continue;
    }
    if (TrimSpace(line).empty()) {
      // A line of blanks is stored as truly empty, so the trimming of both ends below recognises
      // it.
      quoted.emplace_back();
    } else if (RE2::PartialMatch(line, alreadyQuoted())) {
      // Text quoted before keeps its earlier author's initials and gets no second prefix.
      quoted.push_back(line);
    } else {
      quoted.push_back(prefix + line);
    }
  }
  while (!quoted.empty() && quoted.back().empty()) quoted.pop_back();
  size_t first = 0;
  while (first < quoted.size() && quoted[first].empty()) first++;
  if (first == quoted.size()) return {header};

  std::string joined;
  for (size_t i = first; i < quoted.size(); i++) {
    if (i > first) joined += '\n';
    joined += quoted[i];
  }
  std::vector<std::string> out = {header, ""};
  for (auto& l : Split(WrapLongLines(joined, LineWidth), "\n")) out.push_back(std::move(l));
  return out;
}

std::string WrapLongLines(std::string_view text, int width) {
  std::string out;
  // A flag rather than a test for empty out, so that a leading empty line still gets its newline.
  bool first_line = true;
  auto emit = [&](const std::string& line) {
    if (!first_line) out += '\n';
    out += line;
    first_line = false;
  };
  std::string normal;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  for (const std::string& line : Split(normal, "\n")) {
    std::u32string chars = Decode(line);
    if (static_cast<int>(chars.size()) <= width) {
      emit(line);
      continue;
    }
    std::string prefix;
    RE2::PartialMatch(line, quotePrefix(), &prefix);
    // The room left for text on each line: with width 79 and the prefix " SS> " of 5 it is 74.
    int n = width - static_cast<int>(prefix.size());
    if (n < 20) {
      emit(line);
      continue;
    }
    std::u32string rest = chars.substr(prefix.size());
    while (static_cast<int>(rest.size()) > n) {
      int cut = -1;
      // The search starts at index n because a space there still leaves a full line of n
      // characters before it. It stops at 1, so each cut shortens rest and the loop ends.
      for (int pos = n; pos >= 1; pos--) {
        if (rest[static_cast<size_t>(pos)] == U' ') {
          cut = pos;
          break;
        }
      }
      // No space within reach: the remainder goes out whole, longer than width, rather than being
      // cut inside a word.
      if (cut < 0) break;
      emit(prefix + Encode(TrimSpaces(rest.substr(0, static_cast<size_t>(cut)), false)));
      rest = TrimSpaces(rest.substr(static_cast<size_t>(cut)), true);
    }
    emit(prefix + Encode(rest));
  }
  return out;
}

}  // namespace quorvalis::textfmt
