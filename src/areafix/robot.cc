#include "areafix/robot.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"

namespace quorvalis::areafix {

namespace {

constexpr auto kRobotWindow = std::chrono::hours(1);

RobotGuard& GuardFor(const RobotConfig& robot) {
  if (robot.guard != nullptr) return *robot.guard;
  // Without one of its own the process shares one with the default limits.
  static RobotGuard fallback(config::BinkpConfig{}.RobotMaxFailures(),
                             config::BinkpConfig{}.RobotMaxReplies());
  return fallback;
}

template <class... Args>
void warn(const RobotConfig& robot, std::string_view fmt, const Args&... args) {
  if (robot.log != nullptr) {
    robot.log->Warn("%s", EscapeControlBytes(Sprintf(fmt, args...), EscapeBackslash::kNo));
  }
}

const char* RobotName(RobotKind kind) {
  return kind == RobotKind::kAreafix ? "Areafix" : "Filefix";
}

SubscriptionStore* SubscriptionsFor(RobotKind kind, const RobotConfig& robot) {
  if (kind == RobotKind::kAreafix) return robot.echo_subscriptions;
  return robot.file_subscriptions;
}

}  // namespace

RobotGuard::RobotGuard(int max_failures_per_hour, int max_replies_per_hour, const Clock& clock)
    : max_failures_(max_failures_per_hour), max_replies_(max_replies_per_hour), clock_(clock) {}

void RobotGuard::Forget(std::vector<TimePoint>& times, TimePoint now) const {
  std::erase_if(times, [&](TimePoint t) { return now - t >= kRobotWindow; });
}

bool RobotGuard::Silenced(const std::string& host) {
  if (max_failures_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = links_.find(host);
  if (it == links_.end()) return false;
  Forget(it->second.failures, clock_.Now());
  return static_cast<int>(it->second.failures.size()) >= max_failures_;
}

bool RobotGuard::Failed(const std::string& host) {
  if (max_failures_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto& failures = links_[host].failures;
  const TimePoint now = clock_.Now();
  Forget(failures, now);
  if (static_cast<int>(failures.size()) >= max_failures_) return false;
  failures.push_back(now);
  return static_cast<int>(failures.size()) == max_failures_;
}

void RobotGuard::Succeeded(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = links_.find(host);
  if (it != links_.end()) it->second.failures.clear();
}

RobotGuard::Reply RobotGuard::TakeReply(const std::string& host) {
  if (max_replies_ <= 0) return Reply::kSend;
  std::lock_guard lock(mu_);
  PerLink& l = links_[host];
  Forget(l.replies, clock_.Now());
  if (static_cast<int>(l.replies.size()) < max_replies_) {
    l.replies.push_back(clock_.Now());
    l.replies_warned = false;
    return Reply::kSend;
  }
  if (l.replies_warned) return Reply::kWithheld;
  l.replies_warned = true;
  return Reply::kLimitReached;
}

const config::BinkpUplink* uplinkForAddress(const mail::Address& address,
                                            const std::vector<config::BinkpUplink>& links) {
  for (const auto& l : links) {
    auto a = mail::ParseAddress(l.address);
    if (a && *a == address) return &l;
  }
  return nullptr;
}

AreafixCommands parseAreafixCommands(std::string_view body) {
  AreafixCommands out;
  for (const auto& raw : Split(body, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = TrimSpace(line);
    if (text.empty() || text.front() == '\001') continue;
    if (text == "---" || text.rfind("--- ", 0) == 0) break;
    if (EqualFold(text, "%LIST")) {
      out.listRequested = true;
      continue;
    }
    if (text.front() != '+' && text.front() != '-') continue;
    std::string tag = TrimSpace(std::string_view(text).substr(1));
    if (tag.empty() || tag.find_first_of(" \t") != std::string::npos) continue;
    out.changes.push_back({tag, text.front() == '+'});
  }
  return out;
}

quorvalis::Result<ChangeOutcome> applyAreaChange(const AreaChange& change, const std::string& host,
                                                 RobotKind kind, const RobotConfig& robot,
                                                 message::Store& messages) {
  if (kind == RobotKind::kAreafix) {
    auto area = messages.AreaByTag(change.Tag);
    if (!area) {
      if (Is(area.error(), message::ErrAreaNotFound)) return ChangeOutcome::kNoSuchArea;
      return area.error();
    }
  } else {
    auto area = robot.files->AreaByTag(change.Tag);
    if (!area) {
      if (Is(area.error(), file::ErrAreaNotFound)) return ChangeOutcome::kNoSuchArea;
      return area.error();
    }
  }
  SubscriptionStore& store = *SubscriptionsFor(kind, robot);
  if (change.Subscribe) {
    // Leaving an area needs no permission; joining one does.
    if (!TRY(store.IsGranted(host, change.Tag))) return ChangeOutcome::kNotPermitted;
    TRY(store.Request(host, change.Tag, kInbound));
  } else {
    TRY(store.Withdraw(host, change.Tag, kInbound));
  }
  return ChangeOutcome::kApplied;
}

quorvalis::Result<std::vector<std::string>> areaCatalog(const std::string& host, RobotKind kind,
                                                        const RobotConfig& robot,
                                                        message::Store& messages) {
  struct entry {
    std::string tag;
    std::string name;
  };
  std::vector<entry> areas;
  if (kind == RobotKind::kAreafix) {
    for (auto& a : TRY(messages.AllAreas())) areas.push_back({a.Tag, a.Name});
  } else {
    for (auto& a : TRY(robot.files->AllAreas())) areas.push_back({a.Tag, a.Name});
  }
  SubscriptionStore& store = *SubscriptionsFor(kind, robot);
  std::set<std::string> granted = TRY(store.GrantedTags(host));
  std::set<std::string> subscribed;
  for (const auto& s : TRY(store.ListForUplink(host, kInbound))) {
    subscribed.insert(ToUpper(s.AreaTag));
  }
  std::vector<std::string> lines;
  for (const auto& a : areas) {
    std::string upper = ToUpper(a.tag);
    if (!granted.count(upper)) continue;
    lines.push_back(Sprintf("%s%s %s", subscribed.count(upper) ? "+" : " ", a.tag, a.name));
  }
  return lines;
}

quorvalis::Result<bool> handleAreafixRequest(const mail::Message& msg, const RobotConfig* robot,
                                             message::Store& messages, netmail::Store& netmail) {
  if (!robot) return false;
  RobotKind kind;
  if (EqualFold(msg.ToName, "Areafix")) {
    kind = RobotKind::kAreafix;
    if (!robot->echo_subscriptions) return false;
  } else if (EqualFold(msg.ToName, "Filefix")) {
    kind = RobotKind::kFilefix;
    if (!robot->file_subscriptions || !robot->files) return false;
  } else {
    return false;
  }
  const config::BinkpUplink* link = uplinkForAddress(msg.OrigAddr, robot->Uplinks);
  if (!link) return false;
  const std::string& password =
      kind == RobotKind::kAreafix ? link->areafix_password : link->filefix_password;
  if (password.empty()) return false;
  const char* name = RobotName(kind);
  RobotGuard& guard = GuardFor(*robot);
  if (link->host != robot->SessionHost) {
    // Another link's name on mail that this session's link brought: not a
    // request the robot takes; it is kept as ordinary netmail for the sysop.
    // It counts against the sender like a wrong password, which also bounds
    // the warnings.
    if (robot->SessionHost.empty() || !guard.Silenced(robot->SessionHost)) {
      warn(*robot, "%s request naming %s (%s) came in a session with %s; not acted on", name,
           msg.OrigAddr.String(), link->host,
           robot->SessionHost.empty() ? std::string("no link") : robot->SessionHost);
      if (!robot->SessionHost.empty() && guard.Failed(robot->SessionHost)) {
        warn(*robot,
             "%s: too many refused requests from %s; its requests are ignored for up to "
             "an hour",
             name, robot->SessionHost);
      }
    }
    return false;
  }
  // Too many refused requests: the link's requests go unanswered for now.
  if (guard.Silenced(link->host)) return true;

  if (robot->OurAddresses.empty()) {
    return Errorf("tosser: inbound %s robot: no FTN addresses configured for this system", name);
  }
  mail::Address ours = forwarding::ourAddressForUplink(robot->OurAddresses, msg.OrigAddr);
  std::string from_name = robot->BBSName.empty() ? "BBS" : robot->BBSName;

  std::string reply;
  if (!EqualFold(TrimSpace(msg.Subject), password)) {
    reply = "Password incorrect.";
    if (guard.Failed(link->host)) {
      warn(*robot,
           "%s: too many refused requests from %s; its requests are ignored for up to "
           "an hour",
           name, link->host);
    }
  } else {
    guard.Succeeded(link->host);
    AreafixCommands commands = parseAreafixCommands(msg.Body);
    for (const auto& change : commands.changes) {
      ChangeOutcome outcome = TRY(applyAreaChange(change, link->host, kind, *robot, messages));
      switch (outcome) {
        case ChangeOutcome::kApplied:
          reply += Sprintf("%s%s: %s\r", change.Subscribe ? "+" : "-", change.Tag,
                           change.Subscribe ? "added" : "removed");
          break;
        case ChangeOutcome::kNoSuchArea:
          reply += Sprintf("%s: no such area\r", change.Tag);
          break;
        case ChangeOutcome::kNotPermitted:
          reply += Sprintf("%s: not permitted\r", change.Tag);
          break;
      }
    }
    if (commands.listRequested) {
      std::vector<std::string> catalog = TRY(areaCatalog(link->host, kind, *robot, messages));
      if (!reply.empty()) reply += "\r";
      reply += Join(catalog, "\r");
    }
    if (reply.empty()) reply = "Command processed.";
  }
  switch (guard.TakeReply(link->host)) {
    case RobotGuard::Reply::kSend:
      break;
    case RobotGuard::Reply::kLimitReached:
      warn(*robot, "%s: reply limit for %s (%s) reached; further replies withheld for now", name,
           link->address, link->host);
      return true;
    case RobotGuard::Reply::kWithheld:
      return true;
  }
  TRY(netmail.SendSystem(from_name, ours.String(), msg.FromName, msg.OrigAddr.String(),
                         Sprintf("Re: %s", name), reply, true));
  return true;
}

}  // namespace quorvalis::areafix
