/*
 * Chooses which link to call in one scheduling pass and logs how the call went. checkUplinks reads
 * the last attempt of each link, applies the global guard, sorts the callable links and offers
 * them in turn to dialedForPendingMail and then pollIfDue; the first true ends the pass. Both
 * stamp the attempt through polls_ before running poll_, and the next pass sorts and guards by
 * that stamp.
 */
#include "tosser/schedule.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/echo_forward.h"
#include "forwarding/file_forward.h"

namespace quorvalis::tosser {

namespace {

// Starts with a comma because the text is appended to a finished sentence; with nothing skipped it
// is empty.
std::string skippedFilesSuffix(const Result& r) {
  if (r.SkippedFiles.empty()) return "";
  return Sprintf(", skipped %d unsupported file(s): %s", r.SkippedFiles.size(),
                 Join(r.SkippedFiles, ", "));
}

}  // namespace

std::string SafeForLog(std::string_view text) {
  return EscapeControlBytes(text, EscapeBackslash::kNo);
}

std::string ResultSuffixes(const Result& r) {
  std::string out = skippedFilesSuffix(r);
  if (r.ReplacedFiles > 0) out += Sprintf(", replaced %d old file(s)", r.ReplacedFiles);
  return out;
}

std::chrono::seconds Scheduler::DefaultInterval() const {
  int s = cfg_.binkp.poll_interval_seconds;
  return s > 0 ? std::chrono::seconds(s) : std::chrono::seconds(900);
}

void Scheduler::checkUplinks(const Context& ctx, TimePoint now) {
  // Returning here leaves the stamps alone, so no link loses its turn over missing configuration.
  if (cfg_.bbs.ftn_addresses.empty()) {
    log_.Warn("this system's FTN address isn't configured; skipping poll");
    return;
  }
  TimePoint latest;
  // The links to consider, least recently tried first: a link with mail
  // waiting that never answers (a downlink or point that should be on hold)
  // is tried once and then waits its turn behind the others, instead of
  // winning every pass because it is listed first. Equal times (links never
  // tried) keep the configured order.
  std::vector<std::pair<TimePoint, const config::BinkpUplink*>> turns;
  for (const auto& link : cfg_.binkp.uplinks) {
    // A link whose stamp can't be read sits out this pass, and its time doesn't count for the
    // guard; the others go on.
    auto last = polls_.LastPolledAt(link.host);
    if (!last) {
      log_.Warn("checking last poll time for %s (%s): %v", link.address, link.host, last.error());
      continue;
    }
    // Taken before the hold test, so a recent attempt on a held link guards the pass too.
    if (*last > latest) latest = *last;
    if (!link.hold) turns.emplace_back(*last, &link);
  }
  // A latest attempt 240 seconds ago ends the pass (240 < 300); one exactly 300 seconds ago
  // doesn't. The zero time means no attempt was seen.
  if (latest != TimePoint() && now - latest < GlobalPollGuard) return;
  std::stable_sort(turns.begin(), turns.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [last, link] : turns) {
    if (dialedForPendingMail(ctx, *link)) return;
    // poll_disabled with an interval of its own, say 7200, still polls on that interval; with none
    // the link is called only for waiting mail.
    bool pollable = !link->poll_disabled || link->poll_interval_seconds > 0;
    if (pollable && pollIfDue(ctx, *link, now)) return;
  }
}

// True means a call was made, even one that failed. A failed lookup returns false, after which
// checkUplinks may still poll the link by its interval.
bool Scheduler::dialedForPendingMail(const Context& ctx, const config::BinkpUplink& link) {
  auto netmail = RoutedOutbound(netmail_, cfg_.binkp.uplinks, link);
  if (!netmail) {
    log_.Warn("checking pending netmail for %s (%s): %v", link.address, link.host, netmail.error());
    return false;
  }
  auto echo = RoutedOutboundEcho(messages_, link);
  if (!echo) {
    log_.Warn("checking pending echomail for %s (%s): %v", link.address, link.host, echo.error());
    return false;
  }
  bool forwarded = false;
  if (echo_subscriptions_) {
    auto fwd = forwarding::RoutedOutboundEchoForward(messages_, *echo_subscriptions_, link);
    if (!fwd) {
      log_.Warn("checking forwarded echomail for %s (%s): %v", link.address, link.host,
                fwd.error());
      return false;
    }
    forwarded = !fwd->empty();
  }
  bool files_waiting = false;
  if (file_subscriptions_ && files_) {
    auto files = forwarding::RoutedOutboundFileForward(*files_, *file_subscriptions_, link);
    if (!files) {
      log_.Warn("checking forwarded files for %s (%s): %v", link.address, link.host, files.error());
      return false;
    }
    files_waiting = !files->empty();
  }
  if (netmail->empty() && echo->empty() && !forwarded && !files_waiting) return false;
  // Without a stamp the guard and the sort wouldn't see this call and the next pass could repeat
  // it, so a failed stamp cancels the call.
  if (Error err = polls_.RecordAttempt(link.host); err.failed()) {
    log_.Warn("recording poll attempt for %s (%s): %v", link.address, link.host, err);
    return false;
  }
  LogCall(Sprintf("crash-dialing %s (%s) for pending mail", link.address, link.host),
          Sprintf("crash-dialed %s (%s) for pending mail", link.address, link.host),
          poll_(ctx, link));
  return true;
}

void Scheduler::LogCall(std::string_view calling, std::string_view called,
                        const quorvalis::Result<Result>& r) {
  if (!r) {
    log_.Warn("%s", SafeForLog(Sprintf("%s: %v", calling, r.error())));
    return;
  }
  // Escaping the finished line covers addresses, hosts and skipped file names in one go; the
  // literal "%s" keeps a percent sign in them from being read as a format.
  log_.Info("%s", SafeForLog(Sprintf("%s: sent %d netmail, %d echomail, forwarded %d echomail, %d "
                                     "file(s), received %d netmail, %d echomail, %d file(s)%s",
                                     called, r->Sent, r->SentEcho, r->ForwardedEcho,
                                     r->ForwardedFiles, r->Received, r->ReceivedEcho,
                                     r->ReceivedFiles, ResultSuffixes(*r))));
}

bool Scheduler::pollIfDue(const Context& ctx, const config::BinkpUplink& link, TimePoint now) {
  auto last = polls_.LastPolledAt(link.host);
  if (!last) {
    log_.Warn("checking last poll time for %s (%s): %v", link.address, link.host, last.error());
    return false;
  }
  if (!IsDue(*last, now, DefaultInterval(), link)) return false;
  if (Error err = polls_.RecordAttempt(link.host); err.failed()) {
    log_.Warn("recording poll attempt for %s (%s): %v", link.address, link.host, err);
    return false;
  }
  LogCall(Sprintf("polling %s (%s)", link.address, link.host),
          Sprintf("polled %s (%s)", link.address, link.host), poll_(ctx, link));
  return true;
}

}  // namespace quorvalis::tosser
