// The Areafix and Filefix robot: links manage what they receive from us by
// netmail (+TAG or a bare TAG, -TAG, %LIST, %QUERY/%LINKED, %UNLINKED,
// %PAUSE, %RESUME, %RESCAN, %HELP; a reply too long for one netmail comes in
// parts). A request counts only
// from a configured link that has a robot password, and only in a session with that link: the
// origin written in a message is the sender's word, the session's link is known. The subject
// carries the password; wrong ones and replies are limited per link
// (RobotGuard). Area tags from requests are only ever looked up and stored
// as values, never used as names on disk.
//
// Thread-safety: handleAreafixRequest may run in any number of sessions at
// once; RobotConfig is read only, RobotGuard locks itself, and the stores
// guard the database.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "areafix/areafix.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "file/file.h"
#include "mail/mail.h"
#include "message/message.h"
#include "netmail/netmail.h"

namespace quorvalis::areafix {

// The robot's limits per link (keyed by the link's host), counted over the
// last hour: wrong robot passwords, after which the robot ignores the link's
// requests until the oldest failure is an hour old (a right password forgets
// the failures, as a login does), and replies sent. In memory only: a
// restart forgets the counts. Keys are configured hosts and each list holds
// at most its limit, so it stays small.
//
// Thread-safety: any number of sessions may use one guard at once.
class RobotGuard {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A limit of 0 or less is no limit.
  RobotGuard(int max_failures_per_hour, int max_replies_per_hour,
             const Clock& clock = SystemClock());

  // Whether the link's requests are being ignored now.
  bool Silenced(const std::string& host);
  // Counts a wrong password; true when it used up the link's allowance (the
  // moment to warn: the link is silenced from now on).
  bool Failed(const std::string& host);
  void Succeeded(const std::string& host);
  enum class Reply { kSend, kLimitReached, kWithheld };
  // Takes one reply from the link's allowance: kLimitReached for the first
  // reply refused in a stretch (the moment to warn), kWithheld after that.
  Reply TakeReply(const std::string& host);

 private:
  struct PerLink {
    std::vector<TimePoint> failures;
    std::vector<TimePoint> replies;
    bool replies_warned = false;
  };
  void Forget(std::vector<TimePoint>& times, TimePoint now) const;

  const int max_failures_;
  const int max_replies_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, PerLink> links_;  // guarded by mu_
};

// %RESCAN without R= asks for this many messages; by default no rescan
// sends more than kDefaultRescanMax per area (RobotConfig::rescan_max).
inline constexpr int kDefaultRescanCount = 100;
inline constexpr int kDefaultRescanMax = 1000;

// What the robot works with in a session.
struct RobotConfig {
  std::vector<std::string> OurAddresses;
  std::string BBSName;
  std::vector<config::BinkpUplink> Uplinks;
  // Areafix needs the echo subscriptions; Filefix the file-echo
  // subscriptions and the file base. A kind whose stores are missing is not
  // served.
  EchoStore* echo_subscriptions = nullptr;
  FileStore* file_subscriptions = nullptr;
  file::Store* files = nullptr;
  applog::Logger* log = nullptr;  // none: refusals are not logged
  // Counts password failures and replies per link; none: a process-wide one
  // with the default limits.
  RobotGuard* guard = nullptr;
  // The host of the link whose session brought the requests: the robot acts
  // only for link entries of that host, whatever address a request names.
  // Empty: for nobody.
  std::string SessionHost;
  // Most messages one %RESCAN queues per area.
  int rescan_max = kDefaultRescanMax;
};

// True when the netmail was a request to the robot (answered or refused,
// never stored).
quorvalis::Result<bool> handleAreafixRequest(const mail::Message& msg, const RobotConfig* robot,
                                             message::Store& messages, netmail::Store& netmail);

struct AreaChange {
  std::string Tag;
  bool Subscribe = false;
};
// One line of a request: a change (+TAG, a bare TAG, -TAG) or a % command.
enum class CommandKind {
  kChange,
  kList,      // %LIST: what the link may have, its own marked
  kQuery,     // %QUERY, %LINKED: what it has
  kUnlinked,  // %UNLINKED: what it may have and has not
  kHelp,
  kPause,
  kResume,
  kRescan,   // Rescan
  kUnknown,  // Text: the command word as typed
};
// "%RESCAN [TAG] [R=n]": the area's last n messages again.
struct RescanRequest {
  std::string Tag;  // empty: every area this request links
  int Count = 0;    // R=n; 0: not given
  // Why the line cannot be carried out (a bad R=, words beyond TAG and
  // R=n), printable and bounded; empty: it can.
  std::string Refusal;
};
struct RobotCommand {
  CommandKind Kind = CommandKind::kUnknown;
  AreaChange Change;     // kChange
  std::string Text;      // kUnknown
  RescanRequest Rescan;  // kRescan
};
// At most this many commands of a request are read; the reply says so.
inline constexpr size_t kMaxRobotCommands = 500;
// A tag longer than this is no tag.
inline constexpr size_t kMaxTagLength = 128;
struct AreafixCommands {
  bool listRequested = false;
  std::vector<AreaChange> changes;
  std::vector<RobotCommand> commands;  // every command in order, changes included
  bool truncated = false;              // more than kMaxRobotCommands
};
AreafixCommands parseAreafixCommands(std::string_view body);

// A reply longer than about this many bytes goes out as several netmails.
inline constexpr size_t kMaxReplyPartBytes = 8000;
// The reply split at line ends (CR) into parts of at most max_bytes each;
// a single longer line is cut. Never empty.
std::vector<std::string> SplitReply(const std::string& reply, size_t max_bytes);

enum class ChangeOutcome { kApplied, kNoSuchArea, kNotPermitted };
enum class RobotKind { kAreafix, kFilefix };
quorvalis::Result<ChangeOutcome> applyAreaChange(const AreaChange& change, const std::string& host,
                                                 RobotKind kind, const RobotConfig& robot,
                                                 message::Store& messages);
quorvalis::Result<std::vector<std::string>> areaCatalog(const std::string& host, RobotKind kind,
                                                        const RobotConfig& robot,
                                                        message::Store& messages);
// %QUERY and %UNLINKED: the areas the link is subscribed to, or those it is
// granted (and are not pending) and is not subscribed to; a heading line
// first.
quorvalis::Result<std::vector<std::string>> LinkedAreas(const std::string& host, RobotKind kind,
                                                        const RobotConfig& robot,
                                                        message::Store& messages);
quorvalis::Result<std::vector<std::string>> UnlinkedAreas(const std::string& host, RobotKind kind,
                                                          const RobotConfig& robot,
                                                          message::Store& messages);
// %HELP: every command the robot of this kind understands.
std::vector<std::string> RobotHelp(RobotKind kind, int rescan_max = kDefaultRescanMax);
// The first link entry whose address is exactly `address`.
const config::BinkpUplink* uplinkForAddress(const mail::Address& address,
                                            const std::vector<config::BinkpUplink>& links);

}  // namespace quorvalis::areafix
