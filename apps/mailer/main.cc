// mailer: the FTN side of the board. Once a minute it decides whether a link
// should be called; it answers inbound BinkP calls, keeps the nodelist and the
// nightly clean-up running, and registers in the service registry so that the
// web admin can see it and ask it to restart. SIGINT/SIGTERM end it (status 0).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "archive/archive.h"
#include "backup/backup.h"
#include "areafix/areafix.h"
#include "base/conn_server.h"
#include "base/context.h"
#include "base/format.h"
#include "base/net.h"
#include "base/stdlog.h"
#include "base/strings.h"
#include "base/version.h"
#include "binkplog/binkplog.h"
#include "file/file.h"
#include "maintenance/maintenance.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "nodelist/nodelist.h"
#include "services/services.h"
#include "startup.h"
#include "tosser/outbound.h"
#include "tosser/schedule.h"
#include "tosser/tosser.h"
#include "user/user.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = kMailerVersion;
constexpr auto kTick = 60s;
constexpr auto kRestartWaitForInbound = 300s;

// Inbound BinkP sessions being served now.
std::atomic<int> activeInbound{0};

class Mailer {
 public:
  Mailer(app::Core& core, tosser::UplinkPollStore& polls, tosser::Stores& stores)
      : core_(core),
        log_(*core.log),
        stores_(stores),
        scheduler_(core.cfg, polls, stores.netmail, stores.messages, *core.log,
                   [this](const Context& ctx, const config::BinkpUplink& link) {
                     return tosser::Poll(ctx, core_.cfg.bbs.ftn_addresses, core_.cfg.bbs.name, link,
                                         core_.cfg.binkp.uplinks, stores_);
                   }) {
    scheduler_.SetFileForwarding(stores.file_subscriptions, stores.files);
    scheduler_.SetEchoSubscriptions(stores.echo_subscriptions);
  }

  std::chrono::seconds DefaultInterval() const { return scheduler_.DefaultInterval(); }

  // One scheduling pass: at most one outbound session, on this thread.
  void checkUplinks(const Context& ctx) {
    scheduler_.checkUplinks(ctx, std::chrono::system_clock::now());
  }

  // Serves one inbound call; the connection is closed when the session ends.
  // The session's own limits bound it: a short one for the handshake, and
  // one for any stretch without progress (Stores::limits).
  void handleInboundConn(const Context& ctx, TcpConn& conn) {
    binkp::TcpStream stream(conn);
    const auto& cfg = core_.cfg;
    auto r = tosser::Answer(ctx, stream, conn.RemoteAddr(), cfg.bbs.ftn_addresses, cfg.bbs.name,
                            cfg.binkp.uplinks, stores_);
    if (!r) {
      log_.Warn("%s", tosser::SafeForLog(Sprintf("inbound BinkP session from %s: %v",
                                                 conn.RemoteAddr(), r.error())));
    } else {
      log_.Info("%s", tosser::SafeForLog(Sprintf(
                          "inbound BinkP session from %s (%v): sent %d netmail, %d echomail, "
                          "forwarded %d echomail, %d file(s), received %d netmail, %d echomail, "
                          "%d file(s)%s",
                          conn.RemoteAddr(), r->RemoteAddresses, r->Sent, r->SentEcho,
                          r->ForwardedEcho, r->ForwardedFiles, r->Received, r->ReceivedEcho,
                          r->ReceivedFiles, tosser::ResultSuffixes(*r))));
    }
    (void)conn.Close();
  }

  void waitForInbound() {
    if (activeInbound.load() > 0) {
      log_.Info("restart asked for: waiting for %d inbound BinkP session(s) to finish",
                activeInbound.load());
    }
    auto began = std::chrono::steady_clock::now();
    while (activeInbound.load() > 0 &&
           std::chrono::steady_clock::now() - began < kRestartWaitForInbound) {
      std::this_thread::sleep_for(1s);
    }
  }

 private:
  app::Core& core_;
  applog::Logger& log_;
  tosser::Stores& stores_;
  tosser::Scheduler scheduler_;
};

// The inbound BinkP listener: one thread per accepted call, at most
// binkp.max_inbound at once and binkp.max_connections_per_ip from one address
// (more are hung up at once and logged).

class InboundListener {
 public:
  InboundListener(Mailer& mailer, applog::Logger& log, int max_inbound, int max_per_address)
      : log_(log),
        core_(Limits(log, max_inbound, max_per_address), [&mailer, &log](const Context& run_ctx,
                                                            std::unique_ptr<TcpConn> c) {
          activeInbound.fetch_add(1);
          try {
            mailer.handleInboundConn(run_ctx, *c);
          } catch (const std::exception& e) {
            log.Warn("inbound BinkP session from %s: %v", c->RemoteAddr(), std::string(e.what()));
            (void)c->Close();
          }
          activeInbound.fetch_sub(1);
        }) {}
  ~InboundListener() { Stop(); }

  static ConnServerOptions Limits(applog::Logger& log, int max_inbound, int max_per_address) {
    ConnServerOptions o;
    o.name = "inbound BinkP listener";
    o.max_connections = max_inbound;

    o.max_per_address = [max_per_address] { return max_per_address; };
    o.refused = [&log](const std::string& remote, Refusal why) {
      log.Warn("inbound BinkP call from %s refused: %s", remote, RefusalText(why));
    };
    return o;
  }

  Error Start(const Context& run_ctx, const std::string& addr) {
    auto l = Listen(addr);
    if (!l) return l.error();
    log_.Info("inbound BinkP listener on %s", addr);
    // The run's end wakes the accept loop; sessions end with it too.
    accepter_ = std::jthread([this, run_ctx, listener = std::move(*l)]() mutable {
      Error err = core_.Serve(std::move(listener), run_ctx);
      if (!run_ctx.Done()) log_.Warn("%v", err);
    });
    return {};
  }

  void Stop() {
    core_.Close();
    if (accepter_.joinable()) accepter_.join();
    core_.Shutdown();  // joins: cancelled sessions end quickly
  }

 private:
  applog::Logger& log_;
  ConnServer core_;
  std::jthread accepter_;
};

int Main(int argc, char** argv) {
  // Before any thread starts, so only the signal thread below takes them.
  app::BlockStopSignals();
  app::Core core = app::StartCore(argc, argv, "mailer");
  auto& cfg = core.cfg;
  auto& log = *core.log;
  app::Stores opened(core);
  auto& [users, messages, files, netmail] = opened;
  tosser::UplinkPollStore polls(*core.db);
  binkplog::Store transcripts(*core.db, binkplog::Store::DirFor(cfg.database.path));
  archive::Store inbound_archive(*core.db, archive::Store::DirFor(cfg.database.path));
  // The Areafix/Filefix robot's subscriptions: what downlinks asked for.
  areafix::EchoStore echo_subscriptions(*core.db);
  // File echoes: received TICs land in the file base; Filefix subscriptions
  // decide what is forwarded to downlinks.
  areafix::FileStore file_subscriptions(*core.db);
  // Wrong robot passwords and robot replies, counted per link.
  areafix::RobotGuard robot_guard(cfg.binkp.RobotMaxFailures(), cfg.binkp.RobotMaxReplies());
  // The links a session is sending to, so that a poll and a call at once
  // never both send the same mail.
  tosser::SendingLinks sending_links;
  tosser::Stores stores{.netmail = netmail,
                        .messages = messages,
                        .users = users,
                        .archive = &inbound_archive,
                        .echo_subscriptions = &echo_subscriptions,
                        .file_subscriptions = &file_subscriptions,
                        .files = &files,
                        .transcripts = &transcripts,
                        .sysop = cfg.bbs.sysop,
                        .location = cfg.bbs.location,
                        .limits = {std::chrono::seconds(cfg.binkp.HandshakeTimeout()),
                                   std::chrono::seconds(cfg.binkp.IdleTimeout())},
                        .log = &log,
                        .robot_guard = &robot_guard,
                        .sending_links = &sending_links,
                        .tic_pairing_days = cfg.binkp.TicPairingDays(),
                        .robot_rescan_max = cfg.binkp.RobotRescanMax()};
  Mailer mailer(core, polls, stores);
  // Files confirmed to a peer before the last run ended but never tossed,
  // listed (and copies cut short cleared) while no session can receive yet.
  // They are tossed once the listener is open: whatever they do, start-up
  // reaches it.
  // Local posts from before their MSGID was stored get the one they went
  // out with, so that a copy coming back is known as a dupe.
  if (Error err = tosser::StoreLocalMsgIDs(messages, cfg.bbs.ftn_addresses, cfg.binkp.uplinks);
      err.failed()) {
    log.Warn("%v", err);
  }
  auto left_over = tosser::PendingInbound(stores);
  if (!left_over) log.Warn("tossing files received before the last stop: %v", left_over.error());

  if (cfg.binkp.uplinks.empty()) {
    log.Info(
        "no BinkP uplinks configured; idling until the config changes and the daemon is restarted");
  }

  Context run_ctx = Context().WithCancel();
  // Wakes the main loop early for a restart request or a stop signal.
  Context wake = run_ctx.WithCancel();
  std::atomic<bool> restart_asked{false};

  std::jthread signals = app::WatchStopSignals([&run_ctx](int) { run_ctx.Cancel(); });

  InboundListener inbound(mailer, log, cfg.binkp.MaxInbound(), cfg.binkp.MaxPerIP());
  if (cfg.binkp.listen_enabled && !cfg.binkp.listen_addr.empty()) {
    if (Error err = inbound.Start(run_ctx, cfg.binkp.listen_addr); err.failed()) {
      log.Warn("starting inbound BinkP listener on %s: %v", cfg.binkp.listen_addr, err);
    }
  }

  services::Store registry(*core.db);
  std::jthread watcher = app::WatchServiceList(
      registry, "mailer", app::ShortVersion(kVersion), run_ctx,
      [&](const std::string&) {
        restart_asked = true;
        wake.Cancel();
      },
      log);

  // The nodelist import and the nightly clean-up run beside the schedule
  // until the run context ends; they are joined before the database closes.
  std::jthread nodelist_worker([&] {
    try {
      nodelist::SyncLoop(run_ctx, *core.db, log);
    } catch (const std::exception& e) {
      log.Warn("nodelist: %v", std::string(e.what()));
    }
  });
  maintenance::Deps housekeeping;
  housekeeping.DB = core.db.get();
  housekeeping.Messages = &messages;
  housekeeping.Files = &files;
  housekeeping.Logs = core.log_store.get();
  housekeeping.SessionLog = &transcripts;
  housekeeping.Archive = &inbound_archive;
  housekeeping.DBPath = cfg.database.path;
  maintenance::ApplyLimits(cfg.maintenance, housekeeping);
  // Only the maintenance settings are re-read while running; an unreadable
  // file keeps the start-up section.
  maintenance::SettingsSource settings = [&core] {
    auto fresh = config::Load(core.config_path);
    return fresh ? fresh->maintenance : core.cfg.maintenance;
  };
  // The daily backup, on the same clock; its section is re-read at each check.
  backup::Schedule backups(
      [&core] {
        auto fresh = config::Load(core.config_path);
        return fresh ? fresh->backup : core.cfg.backup;
      },
      *core.db, cfg.bbs.files_dir, log);
  std::jthread nightly([&] {
    try {
      maintenance::Nightly(run_ctx, settings, log, housekeeping, [&backups] { backups.Check(); });
    } catch (const std::exception& e) {
      log.Warn("maintenance: %s", std::string(e.what()));
    }
  });

  if (left_over && !left_over->empty()) {
    tosser::UnfinishedOptions options;
    options.our_addresses = cfg.bbs.ftn_addresses;
    options.system_name = cfg.bbs.name;
    options.log = &log;
    options.ctx = &run_ctx;
    if (auto left = tosser::TossUnfinished(*left_over, cfg.binkp.uplinks, stores, options); !left) {
      log.Warn("tossing files received before the last stop: %v", left.error());
    } else if (left->Received + left->ReceivedEcho + left->ReceivedFiles > 0 ||
               !left->SkippedFiles.empty()) {
      // File echo halves that waited for their partner are reported here, as
      // a session's end reports them.
      log.Info("%s", tosser::SafeForLog(Sprintf(
                         "tossed files received before the last stop: %d netmail, %d echomail, "
                         "%d file(s)%s",
                         left->Received, left->ReceivedEcho, left->ReceivedFiles,
                         tosser::ResultSuffixes(*left))));
    }
  }

  log.Info("mailer daemon starting, checking every %s which uplinks are due (default interval %s)",
           std::chrono::duration_cast<std::chrono::seconds>(kTick), mailer.DefaultInterval());

  mailer.checkUplinks(run_ctx);
  for (;;) {
    wake.Wait(kTick);
    if (restart_asked) {
      mailer.waitForInbound();
      log.Info("mailer daemon restarting, as asked in the web admin");
      break;
    }
    if (run_ctx.Done()) {
      log.Info("mailer daemon shutting down");
      break;
    }
    mailer.checkUplinks(run_ctx);
  }
  run_ctx.Cancel();
  inbound.Stop();
  signals.request_stop();
  signals.join();
  if (watcher.joinable()) watcher.join();
  nodelist_worker.join();
  nightly.join();
  core.db->Close();
  return 0;
}

}  // namespace
}  // namespace quorvalis

int main(int argc, char** argv) {
  return quorvalis::app::RunGuarded("mailer", quorvalis::Main, argc, argv);
}
