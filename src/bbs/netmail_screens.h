// The caller's private mailbox: the netmail list (with the sysop's
// undeliverable mail merged in), the reader, replies, composing to a local
// account or an FTN address, and deleting.
//
// Thread-safety: used by the caller-session thread only; the stores are
// thread-safe and shared by every visit.
#pragma once

#include <string>
#include <vector>

#include "bbs/visit.h"
#include "netmail/netmail.h"
#include "user/user.h"

namespace quorvalis::bbs {

// What the netmail screens touch besides the visit.
struct NetmailScreens {
  netmail::Store& store;
  user::Store& users;        // recipients and senders
  std::string ftn_address;   // the board's own, the sender's of new mail
  int max_editor_lines = 0;
};

inline constexpr int unresolvedNetmailLimit = 50;
std::vector<netmail::Message> mergeNetmailByPostedAt(std::vector<netmail::Message> a,
                                                     std::vector<netmail::Message> b);
Error showNetmail(Visit& v, const NetmailScreens& n);
Error drawEmptyNetmailList(Visit& v);
Error drawNetmailList(Visit& v, const std::vector<netmail::Message>& messages, int selected);
Error readNetmail(Visit& v, const NetmailScreens& n, std::vector<netmail::Message>& messages,
                  int index);
Result<bool> confirmDeleteNetmail(Visit& v, const NetmailScreens& n, const netmail::Message& m);
Error replyToNetmail(Visit& v, const NetmailScreens& n, const netmail::Message& m);
Error composeNetmail(Visit& v, const NetmailScreens& n);

}  // namespace quorvalis::bbs
