// Quoting and re-wrapping of message text for replies: the quote block with
// the author's initials, and the wrapper that keeps a quote prefix on every
// continuation line. Text is UTF-8; widths count characters.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvalis::textfmt {

// The width quoted text is wrapped to.
inline constexpr int LineWidth = 79;

// One or two upper/lower-case characters for a name ("XX" for no letters or digits).
std::string Initials(std::string_view name);

// The quote block of a reply: the " -=> from wrote to to <=-" header, and
// when anything is quotable an empty line and the quoted lines. Kludges,
// origin and routing lines are dropped; the tear line ends the quote.
std::vector<std::string> QuoteLines(std::string_view body, std::string_view from,
                                    std::string_view to);

// Re-wraps lines longer than width at spaces, repeating each line's quote
// prefix on its continuation lines. Lines with no room left after their
// prefix, or whose words do not fit, stay long.
std::string WrapLongLines(std::string_view text, int width);

}  // namespace quorvalis::textfmt
