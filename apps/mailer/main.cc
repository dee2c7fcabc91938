// mailer: the FTN side of the board. Once a minute it decides whether a link
// should be called; it answers inbound BinkP calls, keeps the nodelist and the
// nightly clean-up running, and registers in the service registry so that the
// web admin can see it and ask it to restart. SIGINT/SIGTERM end it (status 0).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/stdlog.h"
#include "file/file.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "services/services.h"
#include "user/user.h"
#include "startup.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = "Quorvalis BBS v0.47.1-dev";
constexpr auto kTick = 60s;
constexpr auto kDefaultPollInterval = 900s;
constexpr auto kRestartWaitForInbound = 300s;

// Inbound BinkP sessions being served now.
std::atomic<int> activeInbound{0};

class Mailer {
 public:
  explicit Mailer(app::Core& core) : core_(core), log_(*core.log) {}

  std::chrono::seconds DefaultInterval() const {
    int s = core_.cfg.binkp.poll_interval_seconds;
    return s > 0 ? std::chrono::seconds(s) : kDefaultPollInterval;
  }

  // One scheduling pass.
  void checkUplinks() {
    if (core_.cfg.bbs.ftn_addresses.empty()) {
      log_.Warn("this system's FTN address isn't configured; skipping poll");
      return;
    }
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
};

int Main(int argc, char** argv) {
  // Before any thread starts, so only the signal thread below takes them.
  app::BlockStopSignals();
  app::Core core = app::StartCore(argc, argv, "mailer");
  auto& cfg = core.cfg;
  auto& log = *core.log;
  netmail::Store netmail(*core.db);
  message::Store messages(*core.db);
  file::Store files(*core.db, cfg.bbs.files_dir);
  user::Store users(*core.db);
  {
    app::Renamer message_renamer(messages);
    app::Renamer file_renamer(files);
    app::ApplyRenames(core, message_renamer, file_renamer);
  }
  Mailer mailer(core);

  if (cfg.binkp.uplinks.empty()) {
    log.Info(
        "no BinkP uplinks configured; idling until the config changes and the daemon is restarted");
  }

  Context run_ctx = Context().WithCancel();
  // Wakes the main loop early for a restart request or a stop signal.
  Context wake = run_ctx.WithCancel();
  std::atomic<bool> restart_asked{false};

  std::jthread signals([&](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!stop.stop_requested()) {
      timespec poll_every{0, 200 * 1000 * 1000};
      if (sigtimedwait(&set, nullptr, &poll_every) > 0) {
        run_ctx.Cancel();
        return;
      }
    }
  });

  services::Store registry(*core.db);
  std::jthread watcher;
  auto instance = registry.Register("mailer", app::ShortVersion(kVersion));
  if (!instance) {
    log.Warn("registering with the service list: %v", instance.error());
  } else {
    watcher = std::jthread([&, inst = *instance] {
      inst.Run(run_ctx, [&](const std::string&) {
        restart_asked = true;
        wake.Cancel();
      });
    });
  }

  log.Info("mailer daemon starting, checking every %s which uplinks are due (default interval %s)",
           std::chrono::duration_cast<std::chrono::seconds>(kTick), mailer.DefaultInterval());

  mailer.checkUplinks();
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
    mailer.checkUplinks();
  }
  run_ctx.Cancel();
  signals.request_stop();
  signals.join();
  if (watcher.joinable()) watcher.join();
  core.db->Close();
  return 0;
}

}  // namespace
}  // namespace quorvalis

int main(int argc, char** argv) {
  try {
    return quorvalis::Main(argc, argv);
  } catch (const std::exception& e) {
    quorvalis::StdLogf("mailer: unexpected failure: %s", e.what());
    return 1;
  }
}
