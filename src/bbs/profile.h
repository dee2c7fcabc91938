// The profile screen and its dialogues. Every change goes to the account
// store and to the caller's in-memory account, so the rest of the visit sees
// it at once.
//
// Thread-safety: used by the caller-session thread only; the stores are
// thread-safe and shared by every visit.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <string>
#include <vector>

#include "bbs/visit.h"
#include "message/message.h"
#include "user/user.h"

namespace quorvalis::bbs {

// What the profile touches besides the visit.
struct ProfileScreens {
  user::Store& users;
  message::Store& messages;  // the QWK area selection
};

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
Error showProfile(Visit& v, const ProfileScreens& p);
Error changeRealName(Visit& v, user::Store& users);
Error changeTimezone(Visit& v, user::Store& users);
Error changePlace(Visit& v, user::Store& users);
Error changePassword(Visit& v, user::Store& users);
Error toggleQWKRouting(Visit& v, user::Store& users);
// Auto, CP437 or UTF-8; takes effect at once and at every later call.
Error ChangeCharset(Visit& v, user::Store& users);
// Switch between single-key menus and key and Enter; between the full-screen
// editor and the line editor. Both take effect at once.
Error ToggleMenuKeys(Visit& v, user::Store& users);
Error ToggleEditor(Visit& v, user::Store& users);
// "single key" / "key and Enter"; "full screen" / "line".
std::string MenuKeysLabel(const user::User& u);
std::string EditorLabel(const user::User& u);
std::string profileOption(const std::string& key, const std::string& label);
// "UTC+01:00" for the zone's offset at that instant.
std::string utcOffsetLabel(const cctz::time_zone& zone, std::chrono::system_clock::time_point at);
std::string timezoneLabel(const user::User& u, std::chrono::system_clock::time_point at);
std::string timezoneCell(int number, const std::string& zone,
                         std::chrono::system_clock::time_point at);
std::string realNameErrorText();

}  // namespace quorvalis::bbs
