// Screen files and templates: loading a sysop's screen file as it is, the
// small placeholder language that fills screens with values, colour
// sequences and line-end conversion for terminals.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvalis::ansi {

// Template variables: upper-case names to values.
using Vars = std::map<std::string, std::string, std::less<>>;

// Widths of placeholders beyond this many columns are treated as not being
// numbers at all: no screen is that wide, and padding to an absurd width from
// a mistyped template would exhaust memory.
inline constexpr int kMaxFieldWidth = 4096;

// The whole file, bytes unchanged ("ansi: read screen %s: %w" on failure).
Result<std::string> LoadScreen(const std::string& path);

// Drops the run of clear-screen (ESC[2J) and cursor-position (ESC[r;cH)
// sequences at the very start of text, for fragments drawn into a screen
// that is already laid out.
std::string StripLeadingScreenClear(std::string_view text);

// Replaces each {NAME} or {NAME:WIDTH} whose upper-cased NAME is in vars;
// unknown placeholders stay as written. A positive WIDTH right-aligns, a
// negative one left-aligns; longer values are cut. Widths count bytes.
// Values are data: they are shown as single lines of text (SanitizeLine, so
// a value from outside cannot act on the terminal) and never read as
// template syntax.
std::string Render(std::string_view tmpl, const Vars& vars);

// A rendered text and the byte ranges [begin, end) where values went, so
// that Layout can tell the template's fill tokens from look-alikes in data.
struct Rendered {
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };
  std::string Text;
  std::vector<Span> Values;  // in order, not overlapping

  // Appends template text that holds no values (a literal part of a screen).
  void AppendLiteral(std::string_view text) { Text.append(text); }
  // Appends another rendering, keeping its value ranges.
  void Append(const Rendered& other);
};
Rendered RenderSpans(std::string_view tmpl, const Vars& vars);

// Foreground colour sequence: ESC[3Xm, or ESC[1;3Xm when bright.
std::string FG(int color, bool bright);

// Uniform CR LF line ends: CR LF pairs and lone LFs become CR LF; bare CRs stay.
std::string ToCRLF(std::string_view text);

}  // namespace quorvalis::ansi
