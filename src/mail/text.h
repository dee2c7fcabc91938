// Code-page handling of inbound packet text.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"  // IsValidUTF8

namespace quorvalis::mail {

// Inbound text that holds a byte of 0x80 or above and is valid UTF-8 as a
// whole is converted to CP437; anything else (ASCII, or bytes that are not
// UTF-8 and so taken to be CP437 already) is returned unchanged.
std::string InboundToCP437(std::string_view s);

// UTF-8 to CP437 with the screen toolkit's encoder (transliterations, "?"
// for what the code page lacks).
std::string EncodeUTF8AsCP437(std::string_view s);

}  // namespace quorvalis::mail
