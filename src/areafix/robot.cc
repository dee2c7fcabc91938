/*
 * Answers netmail addressed to the Areafix and Filefix robots. handleAreafixRequest finds the link
 * behind the sender's address, checks that the mail came in that link's own session and carries
 * its password as subject, has parseAreafixCommands turn the body into commands, runs them in
 * order against the subscription stores, and mails the collected text back in parts cut by
 * SplitReply. RobotGuard keeps, in memory and under one mutex, the recent refusals and replies of
 * each host; it decides when a link is ignored and when an answer is withheld.
 */
#include "areafix/robot.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"

namespace quorvalis::areafix {

namespace {

// Length of the sliding window in which both failures and replies are counted.
constexpr auto kRobotWindow = std::chrono::hours(1);

// The returned guard must outlive the request. The fallback is a function-local static, so it is
// built once, even with several threads, and its counts carry over from one request to the next.
RobotGuard& GuardFor(const RobotConfig& robot) {
  if (robot.guard != nullptr) return *robot.guard;
  // Without one of its own the process shares one with the default limits.
  static RobotGuard fallback(config::BinkpConfig{}.RobotMaxFailures(),
                             config::BinkpConfig{}.RobotMaxReplies());
  return fallback;
}

// The text is formatted first and then escaped as a whole, because it can hold bytes taken from
// mail. It reaches the logger as an argument of "%s", so a percent sign in it is not read as a
// format. Without a logger the warning is dropped.
template <class... Args>
void warn(const RobotConfig& robot, std::string_view fmt, const Args&... args) {
  if (robot.log != nullptr) {
    robot.log->Warn("%s", EscapeControlBytes(Sprintf(fmt, args...), EscapeBackslash::kNo));
  }
}

const char* RobotName(RobotKind kind) {
  return kind == RobotKind::kAreafix ? "Areafix" : "Filefix";
}

// Hands back the configured pointer even when it is null. The functions below dereference it at
// once, so a caller must have checked that the robot's store is set, as handleAreafixRequest does.
SubscriptionStore* SubscriptionsFor(RobotKind kind, const RobotConfig& robot) {
  if (kind == RobotKind::kAreafix) return robot.echo_subscriptions;
  return robot.file_subscriptions;
}

}  // namespace

// A limit of zero or less switches that check off.
RobotGuard::RobotGuard(int max_failures_per_hour, int max_replies_per_hour, const Clock& clock)
    : max_failures_(max_failures_per_hour), max_replies_(max_replies_per_hour), clock_(clock) {}

// The caller must hold mu_, since the vector belongs to an entry of links_. A time exactly one
// hour old is already dropped: an entry made at 10:00 no longer counts at 11:00.
void RobotGuard::Forget(std::vector<TimePoint>& times, TimePoint now) const {
  std::erase_if(times, [&](TimePoint t) { return now - t >= kRobotWindow; });
}

// Looks the host up with find, so that merely asking does not add an entry for it.
bool RobotGuard::Silenced(const std::string& host) {
  if (max_failures_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = links_.find(host);
  if (it == links_.end()) return false;
  Forget(it->second.failures, clock_.Now());
  return static_cast<int>(it->second.failures.size()) >= max_failures_;
}

// Returns true only for the failure that reaches the limit, so the caller warns once per silence:
// with a limit of 3 the results are false, false, true, then false. Failures beyond the limit are
// not recorded and so do not prolong the silence. After failures at 10:00, 10:20 and 10:40 the
// link is silenced until 11:00, when the oldest one leaves the window.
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

// Only the failures are cleared; the replies already sent still count, so a correct password does
// not renew the reply allowance.
void RobotGuard::Succeeded(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = links_.find(host);
  if (it != links_.end()) it->second.failures.clear();
}

// Uses up one reply of the link's allowance if there is one left. With a limit of 2, four calls
// within the hour give kSend, kSend, kLimitReached and kWithheld, so the caller can log the limit
// once. Withheld replies are not recorded, so the link gets answers again as its earlier ones age
// out.
RobotGuard::Reply RobotGuard::TakeReply(const std::string& host) {
  if (max_replies_ <= 0) return Reply::kSend;
  std::lock_guard lock(mu_);
  PerLink& l = links_[host];
  Forget(l.replies, clock_.Now());
  if (static_cast<int>(l.replies.size()) < max_replies_) {
    l.replies.push_back(clock_.Now());
    // Sending again arms the warning for the next time the limit is hit.
    l.replies_warned = false;
    return Reply::kSend;
  }
  if (l.replies_warned) return Reply::kWithheld;
  l.replies_warned = true;
  return Reply::kLimitReached;
}

// Compares parsed addresses, not their text, and the first match wins; a link whose address does
// not parse is passed over. The result points into links and is valid only while that vector is
// left unchanged.
const config::BinkpUplink* uplinkForAddress(const mail::Address& address,
                                            const std::vector<config::BinkpUplink>& links) {
  for (const auto& l : links) {
    auto a = mail::ParseAddress(l.address);
    if (a && *a == address) return &l;
  }
  return nullptr;
}

namespace {

// One word of printable bytes: no space, tab or control byte.
bool IsTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagLength) return false;
  return std::all_of(tag.begin(), tag.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison; the cast
    // lets tags contain them.
    auto u = static_cast<unsigned char>(ch);
    return u > 0x20 && u != 0x7f;
  });
}

// What follows %RESCAN: at most one tag and one R=n, in either order.
RescanRequest ParseRescan(std::string_view args) {
  // A non-empty Refusal tells RescanAreas to answer with that text and queue nothing. Count stays
  // 0 when no R= was given, and Tag stays empty when no area was named.
  RescanRequest out;
  // Echoed in the reply: bounded and printable.
  auto shown = [](std::string_view word) {
    return EscapeControlBytes(std::string(word.substr(0, kMaxTagLength)), EscapeBackslash::kNo);
  };
  bool have_count = false;
  for (const auto& word : Fields(args)) {
    // This test comes before the one for tags, so a word opening with R= is taken as a count:
    // R=GEN is answered with "bad R=GEN" and not looked up as an area.
    if (word.size() >= 2 && (word[0] == 'R' || word[0] == 'r') && word[1] == '=') {
      std::string_view value = std::string_view(word).substr(2);
      bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
      if (have_count || !digits) {
        out.Refusal = Sprintf("bad %s", shown(word));
        return out;
      }
      have_count = true;
      // Anything beyond nine digits is far above any cap; it is cut like one.
      out.Count = value.size() > 9 ? 999999999 : std::stoi(std::string(value));
      // RescanAreas takes a Count of 0 to mean that no R= was given, so an explicit R=0 has to be
      // refused here or it would queue the default number.
      if (out.Count == 0) {
        out.Refusal = Sprintf("bad %s", shown(word));
        return out;
      }
      continue;
    }
    if (!out.Tag.empty() || !IsTag(word)) {
      out.Refusal = Sprintf("%s is not understood; write %%RESCAN TAG [R=n]", shown(word));
      return out;
    }
    out.Tag = word;
  }
  return out;
}

}  // namespace

// Keeps the commands in the order written, which matters because a bare %RESCAN covers the areas
// linked above it. Lines that are blank, open with byte 0x01 or are not a single word are skipped
// without an answer, so "Hello there" is ignored, while a lone "Thanks" is a request to link an
// area of that name.
AreafixCommands parseAreafixCommands(std::string_view body) {
  AreafixCommands out;
  auto add = [&](RobotCommand c) {
    // Only a command beyond the limit sets truncated, so a body with exactly kMaxRobotCommands
    // commands is not reported as cut. The loop below then stops at the next line.
    if (out.commands.size() >= kMaxRobotCommands) {
      out.truncated = true;
      return;
    }
    if (c.Kind == CommandKind::kChange) out.changes.push_back(c.Change);
    if (c.Kind == CommandKind::kList) out.listRequested = true;
    out.commands.push_back(std::move(c));
  };
  for (const auto& raw : Split(body, "\n")) {
    if (out.truncated) break;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = TrimSpace(line);
    if (text.empty() || text.front() == '\001') continue;
    // Only "---" alone or followed by a space ends the commands. "---ABC" gets past this test and
    // is read as unlinking the tag "--ABC".
    if (text == "---" || text.rfind("--- ", 0) == 0) break;
    if (text.front() == '%') {
      std::string word = text.substr(0, text.find_first_of(" \t"));
      static const std::pair<const char*, CommandKind> kWords[] = {
          {"%LIST", CommandKind::kList},     {"%QUERY", CommandKind::kQuery},
          {"%LINKED", CommandKind::kQuery},  {"%UNLINKED", CommandKind::kUnlinked},
          {"%HELP", CommandKind::kHelp},     {"%PAUSE", CommandKind::kPause},
          {"%RESUME", CommandKind::kResume}, {"%RESCAN", CommandKind::kRescan},
      };
      RobotCommand c;
      // The whole word has to match, ignoring case: "%list" is known, "%LISTS" is not.
      for (const auto& [name, kind] : kWords) {
        if (EqualFold(word, name)) c.Kind = kind;
      }
      if (c.Kind == CommandKind::kRescan) c.Rescan = ParseRescan(text.substr(word.size()));
      // Echoed in the reply: one word, bounded, printable.
      if (c.Kind == CommandKind::kUnknown)
        c.Text = EscapeControlBytes(word.substr(0, kMaxTagLength), EscapeBackslash::kNo);
      add(std::move(c));
      continue;
    }
    // "+TAG" or a bare "TAG" links, "-TAG" unlinks.
    bool plus = text.front() == '+', minus = text.front() == '-';
    // Blanks after the sign are dropped, so "+ FSX_GEN" means the same as "+FSX_GEN". A sign with
    // nothing behind it leaves an empty tag, which IsTag rejects.
    std::string tag = plus || minus ? TrimSpace(std::string_view(text).substr(1)) : text;
    if (!IsTag(tag)) continue;
    RobotCommand c;
    c.Kind = CommandKind::kChange;
    c.Change = {tag, !minus};
    add(std::move(c));
  }
  return out;
}

// Fills parts with whole lines for as long as they fit. With max_bytes 10, "aaaa\rbbbb\rcc"
// becomes "aaaa\rbbbb" and "cc": the first two lines fill ten bytes, and the CR at the break is
// then removed. An empty reply gives one empty part, so there is still something to send.
// max_bytes must be above zero, or the loop would make no progress.
std::vector<std::string> SplitReply(const std::string& reply, size_t max_bytes) {
  std::vector<std::string> parts(1);
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\r', start);
    end = end == std::string::npos ? reply.size() : end + 1;  // the line with its CR
    std::string_view line(reply.data() + start, end - start);
    start = end;
    while (!line.empty()) {
      std::string& part = parts.back();
      if (part.size() + line.size() <= max_bytes) {
        part += line;
        break;
      }
      if (part.empty()) {  // a line longer than a part: cut
        part += line.substr(0, max_bytes);
        line.remove_prefix(max_bytes);
      }
      // Reached when the line did not fit or was cut. The loop then tries what is left of it
      // against the new, empty part: with max_bytes 4, "abcdefghij" comes out as "abcd", "efgh"
      // and "ij".
      parts.emplace_back();
    }
  }
  // The last part is empty only when a full part just ended the reply.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // A part's closing line end belongs to the break between parts.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (!parts[i].empty() && parts[i].back() == '\r') parts[i].pop_back();
  }
  return parts;
}

// Looks the area up first, so that an unknown tag is told apart from one the link may not have.
// Both are outcomes to report to the link; any other lookup or store failure is returned as an
// error and ends the request.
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
    // Withdrawing an area the link does not have succeeds as well, so the outcome is still
    // kApplied.
    TRY(store.Withdraw(host, change.Tag, kInbound));
  }
  return ChangeOutcome::kApplied;
}

// Lists only areas that both exist and are granted to the host. The first column is "+" for a
// linked area and a space otherwise, which keeps the tags aligned. An area still linked but no
// longer granted is left out here, though LinkedAreas shows it.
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
    // Subscriptions keep the requester's spelling while GrantedTags returns upper case, so both
    // sides are brought to upper case before they are compared with the catalog.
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

namespace {

struct AreaEntry {
  std::string tag;
  std::string name;
};

// The areas of the robot's kind that are not pending, in catalog order.
quorvalis::Result<std::vector<AreaEntry>> OfferedAreas(RobotKind kind, const RobotConfig& robot,
                                                       message::Store& messages) {
  std::vector<AreaEntry> areas;
  if (kind == RobotKind::kAreafix) {
    for (auto& a : TRY(messages.AllAreas())) areas.push_back({a.Tag, a.Name});
  } else {
    for (auto& a : TRY(robot.files->AllAreas())) areas.push_back({a.Tag, a.Name});
  }
  return areas;
}

}  // namespace

// Starts from the host's subscriptions and not from the area catalog, so a link also sees an area
// it holds that is no longer granted or no longer exists.
quorvalis::Result<std::vector<std::string>> LinkedAreas(const std::string& host, RobotKind kind,
                                                        const RobotConfig& robot,
                                                        message::Store& messages) {
  SubscriptionStore& store = *SubscriptionsFor(kind, robot);
  std::vector<std::string> lines = {"Areas you are linked to:"};
  if (TRY(store.IsPaused(host))) {
    lines.push_back("(Sending to you is paused; %RESUME restarts it.)");
  }
  auto subs = TRY(store.ListForUplink(host, kInbound));
  // The store returns the newest request first; the reply is ordered by tag, ignoring case.
  std::sort(subs.begin(), subs.end(), [](const Subscription& a, const Subscription& b) {
    return ToUpper(a.AreaTag) < ToUpper(b.AreaTag);
  });
  for (const auto& s : subs) {
    std::string name;
    if (kind == RobotKind::kAreafix) {
      // A failed lookup is not an error here: the name stays empty and the tag is listed alone.
      if (auto a = messages.AreaByTag(s.AreaTag)) name = a->Name;
    } else {
      if (auto a = robot.files->AreaByTag(s.AreaTag)) name = a->Name;
    }
    lines.push_back(name.empty() ? s.AreaTag : Sprintf("%s %s", s.AreaTag, name));
  }
  if (subs.empty()) lines.push_back("(none)");
  return lines;
}

// Subtracts the host's inbound subscriptions from its grants and prints the remainder in catalog
// order, with the catalog's spelling of each tag.
quorvalis::Result<std::vector<std::string>> UnlinkedAreas(const std::string& host, RobotKind kind,
                                                          const RobotConfig& robot,
                                                          message::Store& messages) {
  SubscriptionStore& store = *SubscriptionsFor(kind, robot);
  std::set<std::string> granted = TRY(store.GrantedTags(host));
  std::set<std::string> subscribed;
  for (const auto& s : TRY(store.ListForUplink(host, kInbound))) {
    subscribed.insert(ToUpper(s.AreaTag));
  }
  std::vector<std::string> lines = {"Areas you may link and have not:"};
  for (const auto& a : TRY(OfferedAreas(kind, robot, messages))) {
    std::string upper = ToUpper(a.tag);
    if (granted.count(upper) && !subscribed.count(upper)) {
      lines.push_back(Sprintf("%s %s", a.tag, a.name));
    }
  }
  // The heading is always the first line, so a size of 1 means that no area was added.
  if (lines.size() == 1) lines.push_back("(none)");
  return lines;
}

namespace {

// The reply lines (each ending in CR) to one %RESCAN: the named area, or
// every area this request linked so far (linked_now). An area is rescanned
// once per request (rescanned holds those done, upper-cased), so a request
// full of %RESCAN lines queues no more than the cap per area; a message
// queued twice is sent once.
quorvalis::Result<std::string> RescanAreas(const RescanRequest& request,
                                           const config::BinkpUplink& link,
                                           const RobotConfig& robot, message::Store& messages,
                                           const std::vector<std::string>& linked_now,
                                           std::set<std::string>& rescanned) {
  if (!request.Refusal.empty()) return Sprintf("%%RESCAN: %s\r", request.Refusal);
  const int max = robot.rescan_max > 0 ? robot.rescan_max : kDefaultRescanMax;
  // With a cap of 100, R=500 gives count 100 and sets capped, which adds a note to the reply.
  // Without R= the default is held to the cap too, but without the note, as the link did not ask
  // for more.
  const int count = std::min(request.Count == 0 ? kDefaultRescanCount : request.Count, max);
  const bool capped = request.Count > max;
  std::vector<std::string> tags = linked_now;
  // A named area replaces the list of newly linked ones and is not added to it.
  if (!request.Tag.empty()) tags = {request.Tag};
  if (tags.empty()) return std::string("%RESCAN: name an area: %RESCAN TAG [R=n]\r");

  // The pointer is not checked here: handleAreafixRequest comes this far only for Areafix, after
  // finding the echo store set.
  EchoStore& store = *robot.echo_subscriptions;
  // The areas the link has (a point posting as a user also has its
  // grants), by the spelling it has them under.
  std::map<std::string, std::string> has;
  // emplace keeps the first spelling it is given, so for an area both subscribed and granted the
  // subscription's spelling is used.
  for (const auto& s : TRY(store.ListForUplink(link.host, kInbound))) {
    has.emplace(ToUpper(s.AreaTag), s.AreaTag);
  }
  if (forwarding::isPoint(link) && !TrimSpace(link.post_as).empty()) {
    for (const auto& g : TRY(store.Grants(link.host))) has.emplace(ToUpper(g.AreaTag), g.AreaTag);
  }
  const bool paused = TRY(store.IsPaused(link.host));
  std::string out;
  for (const auto& tag : tags) {
    auto area = messages.AreaByTag(tag);
    if (!area) {
      if (!Is(area.error(), message::ErrAreaNotFound)) return area.error();
      out += Sprintf("%s: no such area\r", tag);
      continue;
    }
    auto linked = has.find(ToUpper(tag));
    if (linked == has.end()) {
      out += Sprintf("%s: not linked, so not rescanned\r", tag);
      continue;
    }
    // Marked only after the area was found and is linked, so a refused try does not use up the
    // area's turn: in "%RESCAN X", "+X", "%RESCAN X" the last line can still queue. Once marked, a
    // second line with a different R= changes nothing.
    if (!rescanned.insert(ToUpper(tag)).second) {
      out += Sprintf("%s: rescan already requested\r", tag);
      continue;
    }
    // Queued under the spelling the link holds the area by, not the one typed in this command. The
    // rows are only queued here, and a paused link is told that they wait for %RESUME.
    int queued = TRY(store.QueueRescan(link.host, area->ID, linked->second, count));
    if (queued == 0) {
      out += Sprintf("%s: no messages to rescan\r", tag);
      continue;
    }
    out += Sprintf("%s: rescanning %d message%s", tag, queued, queued == 1 ? "" : "s");
    // The note depends on the number asked for, not on the number queued: with a cap of 100, R=500
    // on an area of 40 messages reads "rescanning 40 messages (at most 100)".
    if (capped) out += Sprintf(" (at most %d)", max);
    if (paused) out += "; sent when you %RESUME";
    out += "\r";
  }
  return out;
}

}  // namespace

// rescan_max should be the cap actually in force; the caller puts in the default when none is
// configured, so the help agrees with what RescanAreas does.
std::vector<std::string> RobotHelp(RobotKind kind, int rescan_max) {
  const bool areafix = kind == RobotKind::kAreafix;
  const char* what = areafix ? "echomail" : "files";
  // Lines built by Sprintf write a percent sign as %%; the plain strings are not formatted and
  // write it once.
  std::vector<std::string> help = {
      Sprintf("%s understands these lines (the subject is your %s password):", RobotName(kind),
              RobotName(kind)),
      "+TAG or TAG  link the area TAG",
      "-TAG         unlink the area TAG",
      "%LIST        the areas you may link; + marks those you have",
      "%QUERY       the areas you are linked to (also %LINKED)",
      "%UNLINKED    the areas you may link and have not",
      Sprintf("%%PAUSE       stop sending you %s; your areas stay linked", what),
      Sprintf("%%RESUME      send you %s again", what),
  };
  if (areafix) {
    help.push_back("%RESCAN TAG [R=n]  send you the last n messages of TAG again");
    help.push_back(Sprintf("                   (%d without R=, at most %d)",
                           std::min(kDefaultRescanCount, rescan_max), rescan_max));
    help.push_back("%RESCAN [R=n]      the same for each area this request links");
  }
  help.push_back("%HELP        this text");
  help.push_back("A tear line (---) ends the commands.");
  return help;
}

// Returns false when the mail is not for a robot to act on, leaving it to the caller as ordinary
// netmail. Returns true when the request was dealt with, which includes a silenced link or a
// withheld reply, where nothing is sent back. An error means that a store, an area lookup or the
// sending of the reply failed, or that this system has no address.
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
  // An empty password means the link may not use this robot. Without this test an empty subject
  // would match it.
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
      // The refusal is counted against the host whose session it was, so the link named in the
      // mail keeps its own count.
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

  // Checked before any command runs, because the reply needs an address to come from; otherwise
  // changes could be made that the link is never told about.
  if (robot->OurAddresses.empty()) {
    return Errorf("tosser: inbound %s robot: no FTN addresses configured for this system", name);
  }
  mail::Address ours = forwarding::ourAddressForUplink(robot->OurAddresses, msg.OrigAddr);
  std::string from_name = robot->BBSName.empty() ? "BBS" : robot->BBSName;

  std::string reply;
  // The whole subject, trimmed and compared ignoring case, has to be the password. A wrong one is
  // still answered, and that answer counts towards the reply limit below.
  if (!EqualFold(TrimSpace(msg.Subject), password)) {
    reply = "Password incorrect.";
    if (guard.Failed(link->host)) {
      warn(*robot,
           "%s: too many refused requests from %s; its requests are ignored for up to "
           "an hour",
           name, link->host);
    }
  } else {
    // Not reached while the link is silenced, so the right password wipes out earlier slips but
    // cannot cut a silence short.
    guard.Succeeded(link->host);
    AreafixCommands commands = parseAreafixCommands(msg.Body);
    SubscriptionStore& store = *SubscriptionsFor(kind, *robot);
    std::vector<CommandKind> blocks;  // answered after every change, in order
    std::vector<std::string> linked_now;  // areas this request linked, for a bare %RESCAN
    std::set<std::string> rescanned;
    for (const auto& command : commands.commands) {
      // In this switch continue moves on to the next command; only kChange breaks out, to the code
      // below that applies the change.
      switch (command.Kind) {
        case CommandKind::kChange:
          break;
        case CommandKind::kPause:
          // Takes effect at once, so a %RESCAN further down and the %QUERY block at the end
          // already see the new state.
          TRY(store.SetPaused(link->host, true));
          reply += "%PAUSE: sending to you is paused; your areas stay linked\r";
          continue;
        case CommandKind::kResume:
          TRY(store.SetPaused(link->host, false));
          reply += "%RESUME: sending to you is resumed\r";
          continue;
        case CommandKind::kUnknown:
          reply += Sprintf("%s: unknown command\r", command.Text);
          continue;
        case CommandKind::kRescan:
          if (kind == RobotKind::kFilefix) {
            reply += "%RESCAN: Filefix does not rescan file echoes\r";
          } else {
            reply +=
                TRY(RescanAreas(command.Rescan, *link, *robot, messages, linked_now, rescanned));
          }
          continue;
        default:
          // Each kind of block is answered once, however often it is asked for. As blocks are
          // built after the loop, a %LIST written above "+TAG" already shows that area as linked.
          if (std::find(blocks.begin(), blocks.end(), command.Kind) == blocks.end()) {
            blocks.push_back(command.Kind);
          }
          continue;
      }
      const AreaChange& change = command.Change;
      // This node sends no files to its points: nothing to link there.
      ChangeOutcome outcome =
          kind == RobotKind::kFilefix && change.Subscribe && forwarding::isPoint(*link)
              ? ChangeOutcome::kNotPermitted
              : TRY(applyAreaChange(change, link->host, kind, *robot, messages));
      switch (outcome) {
        case ChangeOutcome::kApplied:
          reply += Sprintf("%s%s: %s\r", change.Subscribe ? "+" : "-", change.Tag,
                           change.Subscribe ? "added" : "removed");
          // Only applied links are noted, so a bare %RESCAN passes over refused tags. Asking again
          // for an area already linked counts as applied and puts it on this list too.
          if (change.Subscribe) linked_now.push_back(change.Tag);
          break;
        case ChangeOutcome::kNoSuchArea:
          reply += Sprintf("%s: no such area\r", change.Tag);
          break;
        case ChangeOutcome::kNotPermitted:
          reply += Sprintf("%s: not permitted\r", change.Tag);
          break;
      }
    }
    // The commands up to the limit have been carried out; only the rest were left unread.
    if (commands.truncated) {
      reply += Sprintf("Only the first %d commands were read.\r", kMaxRobotCommands);
    }
    for (CommandKind block : blocks) {
      std::vector<std::string> lines;
      switch (block) {
        case CommandKind::kList:
          lines = TRY(areaCatalog(link->host, kind, *robot, messages));
          break;
        case CommandKind::kQuery:
          lines = TRY(LinkedAreas(link->host, kind, *robot, messages));
          break;
        case CommandKind::kUnlinked:
          lines = TRY(UnlinkedAreas(link->host, kind, *robot, messages));
          break;
        default:
          // %HELP ends up here. It is given the same effective cap that RescanAreas uses.
          lines = RobotHelp(kind, robot->rescan_max > 0 ? robot->rescan_max : kDefaultRescanMax);
          break;
      }
      // Leaves one blank line before each block. Command answers end in CR and need one more,
      // while a joined block has no CR after its last line and needs two.
      if (!reply.empty()) reply += reply.back() == '\r' ? "\r" : "\r\r";
      reply += Join(lines, "\r");
    }
    // Happens when the password was right but the body held no command.
    if (reply.empty()) reply = "Command processed.";
  }
  // The commands have already run at this point, so the limit holds back only the answer, not the
  // changes.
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
  std::vector<std::string> parts = SplitReply(reply, kMaxReplyPartBytes);
  for (size_t i = 0; i < parts.size(); i++) {
    // Numbers the parts from 1, as in "Re: Areafix (part 2 of 3)"; a reply that fits in one part
    // carries no number.
    std::string subject = parts.size() == 1
                              ? Sprintf("Re: %s", name)
                              : Sprintf("Re: %s (part %d of %d)", name, i + 1, parts.size());
    // Each part goes out as a message of its own, so if one fails the parts before it have already
    // been handed over.
    TRY(netmail.SendSystem(from_name, ours.String(), msg.FromName, msg.OrigAddr.String(), subject,
                           parts[i], true));
  }
  return true;
}

}  // namespace quorvalis::areafix
