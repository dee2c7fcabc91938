// Points: offline readers of local users calling in over BinkP. A point
// entry is a downlink whose address is one of ours plus a point number; it
// posts as a local user. What a point sends is stored as its user's own
// posts and netmail; what it is given is recorded per point host, since a
// point shares our net/node and SEEN-BY cannot tell it apart from us.
//
// Thread-safety: a pointPoster is made once per session, before any file
// arrives, and only read after that (by the session's file handlers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/tosser.h"

namespace quorvalis::tosser {

// The point entries with that host.
std::vector<config::BinkpUplink> pointEntries(const std::vector<config::BinkpUplink>& links,
                                              const std::string& host);
// The point entry whose address is exactly `address` (point numbers only).
const config::BinkpUplink* pointForAddress(const std::vector<config::BinkpUplink>& links,
                                           std::string_view address);

struct pointPoster {
  user::User user;
  std::string host;
  std::string address;     // the session's point entry: where refusals are reported
  std::string systemName;  // signs those reports
  std::vector<config::BinkpUplink> entries;
  std::vector<std::string> ourAddresses;
  std::vector<config::BinkpUplink> siblings;

  struct Tossed {
    bool handled = false;
    bool created = false;
  };
  // Echomail from the point, stored as the user's post when the user may
  // post there as on the board; otherwise dropped, and the point told why by
  // netmail (handled, not created).
  quorvalis::Result<Tossed> tossEcho(const std::string& tag, const mail::Message& msg,
                                     message::Store& messages, netmail::Store& netmail) const;
  // Netmail from the point, stored as the user's netmail; false when it is
  // for nobody known here (then stored as ordinary netmail).
  quorvalis::Result<bool> tossNetmail(const mail::Message& msg, netmail::Store& netmail,
                                      user::Store& users) const;
  // Copies of the user's netmail for this point link.
  quorvalis::Result<std::vector<netmail::Message>> pointNetmailCopies(
      netmail::Store& netmail, const config::BinkpUplink& link,
      TimePoint now = std::chrono::system_clock::now()) const;
};
// None when the link is not a point or names nobody to post as; a name
// without an account is an error.
quorvalis::Result<std::optional<pointPoster>> newPointPoster(
    const std::vector<config::BinkpUplink>& links, user::Store* users,
    const std::vector<std::string>& our_addresses, const config::BinkpUplink& link,
    const std::string& system_name = "");

// A message as its reader wrote it: without the AREA line, the leading
// kludges and the trailing lines only mailers write.
std::string readerText(std::string_view body);
// Without the INTL, FMPT, TOPT and Via kludges.
std::string withoutAddressingKludges(std::string_view body);

}  // namespace quorvalis::tosser
