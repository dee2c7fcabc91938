// Line layout and wrapping for terminals of different widths: fill tokens
// that stretch template lines to the right margin, the test that tells a
// preformatted message body from flowing text, and the word wrapper for the
// latter.
//
// Fill tokens inside one line: "{FILL:C}" takes a share of the free width
// with the byte C; "{FILL:C:N}" is exactly N copies of C (N at most
// kMaxFieldWidth; a larger count is ordinary text).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/ansi/screen.h"

namespace quorvalis::ansi {

// Lays out each CR LF separated line of text for a terminal width columns wide.
std::string Layout(std::string_view text, int width);
// The same for a rendered template: look-alike fill tokens inside its values
// are text, so data such as a subject never stretches a screen.
std::string Layout(const Rendered& rendered, int width);
// Render and Layout in one, values kept as data.
std::string RenderLayout(std::string_view tmpl, const Vars& vars, int width);

// Bytes left after removing every ESC [ digits/semicolons letter sequence.
int VisibleWidth(std::string_view text);
// ESC followed by "[" occurs.
bool HasEscapeCodes(std::string_view text);
// Any CP437 shading, box or block byte (0xB0-0xDF).
bool HasArtBytes(std::string_view text);
// More than two LF-separated lines hold three spaces in a row after their indentation.
bool HasAlignedSpacing(std::string_view text);
// Shown as it stands (through ParseGrid) rather than re-flowed.
bool IsPreformatted(std::string_view text);

// Word-wraps text (paragraphs at LF) to lines of at most width bytes; longer
// words are cut. White space runs become single spaces.
std::vector<std::string> WrapText(std::string_view text, int width);

}  // namespace quorvalis::ansi
