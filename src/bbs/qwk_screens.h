// The caller's QWK screens: taking new mail away as a packet, sending
// replies back, and choosing the areas packets (and the new scan) cover.
// Transfers run through ZMODEM; bytes the caller typed past a transfer go
// back into the terminal's input so that no keystroke is lost.
//
// Thread-safety: used by the caller-session thread only; the stores are
// thread-safe and shared by every visit.
#pragma once

#include <string>

#include "bbs/uploads.h"
#include "bbs/visit.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "user/user.h"

namespace quorvalis::bbs {

// What the QWK screens touch besides the visit.
struct QWKScreens {
  message::Store& messages;
  netmail::Store& netmail;
  user::Store& users;       // recipients of netmail replies
  std::string ftn_address;  // the board's own
  int max_replies = 0;      // taken from one reply packet
  Uploads uploads;
};

Error downloadQWK(Visit& v, const QWKScreens& q);
Error uploadQWKReply(Visit& v, const QWKScreens& q);
// The areas the caller's packets and new scan cover.
Error configureQWKAreas(Visit& v, message::Store& messages);

}  // namespace quorvalis::bbs
