// The inter-BBS last-callers list and the post made when a call ends. The
// feature never stands in a caller's way: every failure is logged as a
// warning and otherwise ignored.
//
// Thread-safety: used by the caller-session thread only; the stores are
// thread-safe and shared by every visit.
#pragma once

#include "bbs/visit.h"
#include "config/config.h"
#include "message/message.h"
#include "user/user.h"

namespace quorvalis::bbs {

// What the last-callers list touches besides the visit.
struct LastCallersScreens {
  config::LastCallersConfig settings;
  message::Store& messages;
  user::Store& users;  // the sysop account the calls are posted under
};

// Posts the caller's call; failures are logged, never shown.
void postLastCaller(const Board& board, const LastCallersScreens& l, const user::User& u);
Error showLastCallers(Visit& v, const LastCallersScreens& l);

}  // namespace quorvalis::bbs
