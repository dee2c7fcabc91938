// The mailer's scheduling pass: once a minute, call at most one link — of
// the links not on hold that have mail waiting or whose polling interval has
// run out, the one tried longest ago (configured order among equals) —
// unless any link was tried in the last five minutes. Every attempt is
// recorded before the call, so every due link gets its turn.
//
// Thread-safety: one pass at a time, on the mailer's main loop.
#pragma once

#include <chrono>
#include <functional>

#include "applog/applog.h"
#include "config/config.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {

inline constexpr std::chrono::seconds GlobalPollGuard{300};

// The success lines' tail: skipped and replaced files.
std::string ResultSuffixes(const Result& r);

// A log text with control bytes written as \xNN: file names, addresses and
// error texts from peers must not forge or garble log lines.
std::string SafeForLog(std::string_view text);

class Scheduler {
 public:
  using PollFn =
      std::function<quorvalis::Result<Result>(const Context&, const config::BinkpUplink&)>;

  // poll makes the call (Poll in the daemon, a fake in tests).
  Scheduler(const config::Config& cfg, UplinkPollStore& polls, netmail::Store& netmail,
            message::Store& messages, applog::Logger& log, PollFn poll)
      : cfg_(cfg),
        polls_(polls),
        netmail_(netmail),
        messages_(messages),
        log_(log),
        poll_(std::move(poll)) {}

  // With both stores, files forwarded to a link count as waiting mail.
  void SetFileForwarding(areafix::FileStore* subscriptions, file::Store* files) {
    file_subscriptions_ = subscriptions;
    files_ = files;
  }

  // binkp.poll_interval_seconds when positive, else 900 seconds.
  std::chrono::seconds DefaultInterval() const;

  // One pass at `now`.
  void checkUplinks(const Context& ctx, TimePoint now);

  // With the Areafix subscriptions, forwarded echomail counts as waiting mail.
  void SetEchoSubscriptions(areafix::EchoStore* store) { echo_subscriptions_ = store; }

 private:
  bool dialedForPendingMail(const Context& ctx, const config::BinkpUplink& link);
  bool pollIfDue(const Context& ctx, const config::BinkpUplink& link, TimePoint now);
  // Logs a call's outcome: "<calling>: <error>" or "<called>: sent ...".
  void LogCall(std::string_view calling, std::string_view called,
               const quorvalis::Result<Result>& r);

  const config::Config& cfg_;
  UplinkPollStore& polls_;
  netmail::Store& netmail_;
  message::Store& messages_;
  applog::Logger& log_;
  PollFn poll_;
  areafix::FileStore* file_subscriptions_ = nullptr;
  file::Store* files_ = nullptr;
  areafix::EchoStore* echo_subscriptions_ = nullptr;
};

}  // namespace quorvalis::tosser
