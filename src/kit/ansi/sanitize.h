// Text that came from outside (packets from other systems, other callers,
// terminal names a client reports) made safe to show or log: nothing in it
// can act on a caller's terminal (window titles, clipboard writes, resets,
// answerback requests whose reply would arrive as the victim's keystrokes)
// or forge a log line. SanitizeLine and EscapeControls shape only what is
// shown or logged; CleanStoredText is the one cleaning of outside text on its
// way into the message stores, from where it travels on in packets. Sysop
// screen files do not pass through here.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorvalis::ansi {

// What a control byte is shown as: one printable byte for one control byte,
// so fixed-width columns stay aligned.
inline constexpr char kControlPlaceholder = '?';

// A C0 control byte (0x00-0x1F) or DEL (0x7F).
constexpr bool IsControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// One line of outside text for the screen: a tab becomes a space, every other
// control byte (ESC, CR and LF included) becomes kControlPlaceholder.
// Bytes from 0x80 up are CP437 characters and stay.
std::string SanitizeLine(std::string_view text);

// Outside text for a log line: control bytes and the backslash written as
// \xNN escapes, everything else unchanged.
std::string EscapeControls(std::string_view text);

// What a stored text is: a message body keeps its line structure; a name or
// a subject is one line.
enum class TextShape { kBody, kLine };

// Text a caller (or a caller's reader program) wrote, made fit to store and
// to pass on in packets: no NUL and no C0 control byte other than TAB, CR and
// LF in a body, none at all in a line. NUL bytes are dropped (padding, and a
// field's end in a packet); a complete ANSI sequence (ESC "[", digits and
// semicolons, a letter) is dropped whole, since the colour it sets cannot
// travel; every other control byte becomes kControlPlaceholder, except that a
// TAB in a line becomes a space. CP437 bytes 0x80-0xFF and DEL (the CP437
// house) stay.
std::string CleanStoredText(std::string_view text, TextShape shape);
// The two shapes by name, as the stores clean what is written to them.
inline std::string CleanLine(std::string_view text) {
  return CleanStoredText(text, TextShape::kLine);
}
inline std::string CleanBody(std::string_view text) {
  return CleanStoredText(text, TextShape::kBody);
}

}  // namespace quorvalis::ansi
