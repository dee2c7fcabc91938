// Reading what is new without walking the area lists: the new scan, the
// messages addressed to the caller, and the summary shown after login.
//
// Thread-safety: used by the caller-session thread only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bbs/message_screens.h"
#include "bbs/netmail_screens.h"

namespace quorvalis::bbs {

enum ScanResult { scanDone = 0, scanSkipArea = 1, scanMarkArea = 2, scanStop = 3 };
enum class AreaKeys : bool { kOff = false, kOn = true };
using AreaOfMessage = std::function<Result<message::Area>(const message::Message&)>;
std::pair<ScanResult, Error> scanRead(Visit& v, const MessageScreens& m,
                                      const std::vector<message::Message>& messages,
                                      const AreaOfMessage& area_of, AreaKeys keys);
Result<std::vector<message::AreaWithStats>> scanAreas(const MessageScreens& m,
                                                      const user::User& u);
Error newScan(Visit& v, const MessageScreens& m);
Error toMe(Visit& v, const MessageScreens& m);
Error scanNote(Visit& v, const std::string& text);
// What is new since the last call, with keys to read it at once.
Error loginSummary(Visit& v, const MessageScreens& m, const NetmailScreens& n);

}  // namespace quorvalis::bbs
