// Text that came from outside (packets from other systems, other callers,
// terminal names a client reports) made safe to show or log: nothing in it
// can act on a caller's terminal (window titles, clipboard writes, resets,
// answerback requests whose reply would arrive as the victim's keystrokes)
// or forge a log line. Stored data is never changed; these shape only what
// is shown or logged. Sysop screen files do not pass through here.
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

}  // namespace quorvalis::ansi
