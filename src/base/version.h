// The version text of each program, in one place: what callers see, what the
// service registry records, what goes into tear lines and onto the BinkP wire.
#pragma once

#include <string_view>

namespace quorvalis {

inline constexpr std::string_view kBbsVersion = "Quorvalis BBS v0.43.0-dev";
inline constexpr std::string_view kMailerVersion = "Quorvalis BBS v0.47.1-dev";

}  // namespace quorvalis
