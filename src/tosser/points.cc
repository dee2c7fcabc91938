/*
 * Turns what a point sends into posts and netmail of the local user it stands for, and picks the
 * user's netmail to hand back to it. newPointPoster comes first: it resolves the account and the
 * related entries that the pointPoster methods then only read. Incoming text passes through
 * readerText before storing, while outgoing copies pass through withoutAddressingKludges. Delivery
 * is tracked by host, so tossEcho marks a stored post as delivered and pointNetmailCopies skips
 * what that host already has.
 */
#include "tosser/points.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/echo_forward.h"
#include "forwarding/links.h"
#include "tosser/inbound.h"

namespace quorvalis::tosser {

namespace {

// The pieces are views into body, so body must outlive them. A final newline yields one last empty
// piece, and an empty body yields a single empty piece, which lets JoinLines restore the text
// exactly.
std::vector<std::string_view> SplitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t eol = body.find('\n', start);
    if (eol == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, eol - start));
    start = eol + 1;
  }
}

// Joins the first n lines with newlines between them and none after the last; n must not exceed
// lines.size().
std::string JoinLines(const std::vector<std::string_view>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// A line that only the mailers wrote: blank, kludge, SEEN-BY, origin, tear.
bool IsTrailer(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  // Trailing spaces and carriage returns are gone by now, so a line holding only those counts as
  // blank.
  if (line.empty() || line.front() == '\001') return true;
  if (line.starts_with("SEEN-BY:") || line.starts_with(" * Origin:")) return true;
  // A tear line is three dashes alone or followed by a space and text; a longer run such as "----"
  // stays part of the message.
  return line == "---" || line.starts_with("--- ");
}

}  // namespace

std::vector<config::BinkpUplink> pointEntries(const std::vector<config::BinkpUplink>& links,
                                              const std::string& host) {
  std::vector<config::BinkpUplink> out;
  for (const auto& l : links) {
    if (forwarding::isPoint(l) && l.host == host) out.push_back(l);
  }
  return out;
}

// The result points into links, so it is valid only while that vector is alive and unchanged. An
// address that does not parse, or has point number 0, gives null.
const config::BinkpUplink* pointForAddress(const std::vector<config::BinkpUplink>& links,
                                           std::string_view address) {
  auto want = mail::ParseAddress(address);
  if (!want || want->Point == 0) return nullptr;
  // Entries that are not points are skipped even when their address matches, so a plain uplink
  // listed earlier cannot hide the real point.
  for (const auto& l : links) {
    if (!forwarding::isPoint(l)) continue;
    auto a = mail::ParseAddress(l.address);
    if (a && *a == *want) return &l;
  }
  return nullptr;
}

std::string readerText(std::string_view body) {
  std::string text = stripLeadingKludges(body);
  // The views refer to the local text, which therefore has to stay alive until JoinLines has
  // copied them.
  auto lines = SplitLines(text);
  size_t n = lines.size();
  while (n > 0 && IsTrailer(lines[n - 1])) n--;
  // Lines were dropped from the end only, stopping at the first one a reader could have written,
  // so a "--- " line in the middle of the text survives.
  return JoinLines(lines, n);
}

std::string withoutAddressingKludges(std::string_view body) {
  auto lines = SplitLines(body);
  std::vector<std::string_view> kept;
  for (auto line : lines) {
    // The space in these three prefixes makes the match exact: "\001INTLX" is kept. Via has none,
    // so whatever follows it is dropped.
    if (line.starts_with("\001INTL ") || line.starts_with("\001FMPT ") ||
        line.starts_with("\001TOPT ") || line.starts_with("\001Via")) {
      continue;
    }
    kept.push_back(line);
  }
  return JoinLines(kept, kept.size());
}

// The name is the link's own post_as or, when that is blank, the first one that is not blank among
// the entries with the same host.
quorvalis::Result<std::optional<pointPoster>> newPointPoster(
    const std::vector<config::BinkpUplink>& links, user::Store* users,
    const std::vector<std::string>& our_addresses, const config::BinkpUplink& link,
    const std::string& system_name) {
  if (!forwarding::isPoint(link) || !users) return std::optional<pointPoster>();
  pointPoster p;
  p.host = link.host;
  p.address = link.address;
  p.systemName = system_name;
  p.entries = pointEntries(links, link.host);
  // A link absent from links still gets one entry, itself.
  if (p.entries.empty()) p.entries.push_back(link);
  std::string name = TrimSpace(link.post_as);
  for (const auto& e : p.entries) {
    if (!name.empty()) break;
    name = TrimSpace(e.post_as);
  }
  if (name.empty()) return std::optional<pointPoster>();
  auto user = users->ByUsername(name);
  if (!user) return Errorf("tosser: point %s posts as %q: %w", link.address, name, user.error());
  p.user = std::move(*user);
  p.ourAddresses = our_addresses;
  // Siblings are gathered over all hosts by posting name, ignoring case and surrounding spaces. An
  // entry with a blank post_as is left out, even if it shares this host.
  for (const auto& l : links) {
    if (forwarding::isPoint(l) && EqualFold(TrimSpace(l.post_as), name)) p.siblings.push_back(l);
  }
  // Keeps siblings filled when no configured entry carries the name.
  if (p.siblings.empty()) p.siblings = p.entries;
  return std::optional<pointPoster>(std::move(p));
}

quorvalis::Result<pointPoster::Tossed> pointPoster::tossEcho(const std::string& tag,
                                                             const mail::Message& msg,
                                                             message::Store& messages,
                                                             netmail::Store& netmail) const {
  // An unknown area returns handled = false with nothing stored, leaving the message to the
  // caller; other lookup errors stop the toss.
  auto area = messages.AreaByTag(tag);
  if (!area) {
    // Not ours to post in: stored as remote echomail in a pending area.
    if (Is(area.error(), message::ErrAreaNotFound)) return Tossed{};
    return Errorf("resolving area %q: %w", tag, area.error());
  }
  // The point posts as the user, so it gets exactly the user's rights; what
  // the user may not post is not stored at all (a local post would go on to
  // the uplinks), and the reader is told so.
  std::string refusal;
  switch (area->CheckPost(user.SecurityLevel, user.Validated)) {
    case message::PostCheck::kAllowed:
      break;
    case message::PostCheck::kAccountPending:
      refusal = "your account is still awaiting the sysop's approval";
      break;
    case message::PostCheck::kAreaPending:
      refusal = Sprintf("%s is still awaiting the sysop's approval", tag);
      break;
    case message::PostCheck::kNotVisible:
      // Worded as if the area were missing, so the reply does not confirm an area the user cannot
      // see.
      refusal = Sprintf("%s does not exist here", tag);
      break;
    case message::PostCheck::kReadOnly:
      refusal = Sprintf("you may not post in %s", tag);
      break;
  }
  if (!refusal.empty()) {
    auto to = mail::ParseAddress(address);
    // If the point's own address does not parse, the message's origin address is used to choose
    // which of our addresses signs the report.
    mail::Address ours = forwarding::ourAddressForUplink(ourAddresses, to ? *to : msg.OrigAddr);
    std::string body =
        Sprintf("Your message \"%s\" to %s was not posted: %s.", msg.Subject, tag, refusal);
    auto sent = netmail.SendSystem(systemName.empty() ? "BBS" : systemName, ours.String(),
                                   user.Username, address, "Message not posted", body, false);
    if (!sent) return Errorf("reporting refused message in area %q: %w", tag, sent.error());
    return Tossed{true, false};
  }
  // Posted now, as if written on the board: the reader's own clock is not ours.
  auto stored = messages.PostEcho(area->ID, user.ID, msg.ToName, msg.Subject, readerText(msg.Body),
                                  echoMsgID(msg.Body), std::chrono::system_clock::now());
  if (!stored) return Errorf("storing message in area %q: %w", tag, stored.error());
  // Without this mark the point would be offered its own post on the next session. It is made
  // whatever stored->created says.
  if (Error err = messages.MarkDeliveredToPoint(stored->message.ID, host); err.failed()) {
    return Errorf("storing message in area %q: %w", tag, err);
  }
  return Tossed{true, stored->created};
}

quorvalis::Result<bool> pointPoster::tossNetmail(const mail::Message& msg, netmail::Store& netmail,
                                                 user::Store& users) const {
  mail::Address ours = forwarding::ourAddressForUplink(ourAddresses, msg.DestAddr);
  std::string body = readerText(msg.Body);
  if (msg.DestAddr == ours) {
    // False is returned before anything is written, so the caller can store the message without
    // making a duplicate.
    auto to = users.ByUsername(msg.ToName);
    if (!to) {
      if (Is(to.error(), user::ErrNotFound)) return false;
      return Errorf("resolving recipient %q: %w", msg.ToName, to.error());
    }
    TRY(netmail.Send(user.ID, ours.String(), to->ID, to->Username, "", msg.Subject, body, false));
    return true;
  }
  // Recipient id 0 goes with a remote address here, and only this branch carries the sender's
  // crash flag along.
  TRY(netmail.Send(user.ID, ours.String(), 0, msg.ToName, msg.DestAddr.String(), msg.Subject, body,
                   (msg.Attr & mail::AttrCrash) != 0));
  return true;
}

// Each message belongs to exactly one sibling, so a user with points on several hosts does not get
// it on all of them.
quorvalis::Result<std::vector<netmail::Message>> pointPoster::pointNetmailCopies(
    netmail::Store& netmail, const config::BinkpUplink& link, TimePoint now) const {
  auto inbox = netmail.Inbox(user.ID);
  if (!inbox) return Errorf("tosser: loading %s's netmail: %w", user.Username, inbox.error());
  std::set<std::int64_t> delivered = TRY(netmail.DeliveredToPoint(host));
  std::vector<netmail::Message> copies;
  // The loop below takes siblings.front(), which needs at least one element.
  if (siblings.empty()) return copies;
  for (const auto& m : *inbox) {
    if (delivered.count(m.ID) || m.PostedAt < now - forwarding::kPointLookBack) continue;
    // The first sibling is the fallback when the sender's address does not parse or no sibling
    // shares its zone.
    const config::BinkpUplink* chosen = &siblings.front();
    if (auto from = mail::ParseAddress(m.FromAddress)) {
      for (const auto& s : siblings) {
        auto a = mail::ParseAddress(s.address);
        if (a && a->Zone == from->Zone) {
          chosen = &s;
          break;
        }
      }
    }
    // Hosts are compared, not addresses, so one link also collects copies addressed to another
    // entry on the same host.
    if (chosen->host != link.host) continue;
    // The copy keeps the original's ID, while the inbox message itself stays as it was.
    netmail::Message copy = m;
    copy.ToAddress = chosen->address;
    copy.ToName = user.Username;
    copy.Body = withoutAddressingKludges(m.Body);
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace quorvalis::tosser
