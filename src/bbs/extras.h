// The caller's extras beyond reading and writing: QWK offline mail (packet
// download, reply upload, area selection), the profile with its dialogues,
// and the inter-BBS last-callers list and post.
#pragma once

#include <cctz/time_zone.h>

#include <string>

#include "bbs/server.h"

namespace quorvalis::bbs {

// --- QWK ---
Error downloadQWK(Server& s, Terminal& t, user::User& u);
Error uploadQWKReply(Server& s, Terminal& t, user::User& u);
Error configureQWKAreas(Server& s, Terminal& t, user::User& u);

// --- Profile ---
inline const std::vector<std::string> commonTimezones = {"UTC",
                                                         "Europe/London",
                                                         "Europe/Lisbon",
                                                         "Europe/Zurich",
                                                         "Europe/Berlin",
                                                         "Europe/Vienna",
                                                         "Europe/Paris",
                                                         "Europe/Amsterdam",
                                                         "Europe/Stockholm",
                                                         "Europe/Helsinki",
                                                         "Europe/Athens",
                                                         "Europe/Moscow",
                                                         "America/New_York",
                                                         "America/Chicago",
                                                         "America/Denver",
                                                         "America/Los_Angeles",
                                                         "America/Sao_Paulo",
                                                         "Asia/Kolkata",
                                                         "Asia/Tokyo",
                                                         "Australia/Sydney",
                                                         "Pacific/Auckland"};
Error showProfile(Server& s, Terminal& t, user::User& u);
Error changeRealName(Server& s, Terminal& t, user::User& u);
Error changeTimezone(Server& s, Terminal& t, user::User& u);
Error changePlace(Server& s, Terminal& t, user::User& u);
Error changePassword(Server& s, Terminal& t, user::User& u);
Error toggleQWKRouting(Server& s, Terminal& t, user::User& u);
// Auto, CP437 or UTF-8; takes effect at once and at every later call.
Error changeCharset(Server& s, Terminal& t, user::User& u);
std::string profileOption(const std::string& key, const std::string& label);
// "UTC+01:00" for the zone's offset at that instant.
std::string utcOffsetLabel(const cctz::time_zone& zone, std::chrono::system_clock::time_point at);
std::string timezoneLabel(const user::User& u, std::chrono::system_clock::time_point at);
std::string timezoneCell(int number, const std::string& zone,
                         std::chrono::system_clock::time_point at);
std::string realNameErrorText();

// --- Inter-BBS last callers ---
// Posts the caller's call; failures are logged, never shown.
void postLastCaller(Server& s, const user::User& u);
Error showLastCallers(Server& s, Terminal& t, user::User& u);

}  // namespace quorvalis::bbs
