// Temporary: built only until the screen toolkit's encoder is available.
#include "mail/text.h"

namespace quorvalis::mail {
std::string EncodeUTF8AsCP437(std::string_view s) { return std::string(s); }
}  // namespace quorvalis::mail
