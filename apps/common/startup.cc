/*
 * Takes a daemon from its command line to an open database and a working log, and supplies the
 * threads that listen for stop signals and restart requests. RunGuarded wraps the daemon's main,
 * which blocks the stop signals before any thread exists, calls StartCore and builds Stores on the
 * Core it gets back. That Core owns the database, so it has to outlive the stores and the service
 * watcher.
 */
#include "startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/flags.h"
#include "base/stdlog.h"
#include "maintenance/limits.h"

namespace quorvalis::app {

// substr stops at the end of a shorter text, so one without the prefix is returned whole;
// "Quorvalis BBS v1.4" gives "1.4".
std::string ShortVersion(std::string_view version) {
  constexpr std::string_view kPrefix = "Quorvalis BBS v";
  if (version.substr(0, kPrefix.size()) == kPrefix) version.remove_prefix(kPrefix.size());
  return std::string(version);
}

void ExitNow(int status) { std::_Exit(status); }

std::jthread WatchServiceList(services::Store& registry, const std::string& name,
                              const std::string& version, const Context& ctx,
                              std::function<void(const std::string& mode)> restart,
                              applog::Logger& log) {
  auto instance = registry.Register(name, version);
  if (!instance) {
    log.Warn("registering with the service list: %v", instance.error());
    return {};
  }
  // The thread owns its copy of the instance and the callback but holds ctx by reference.
  return std::jthread(
      [inst = *instance, &ctx, restart = std::move(restart)] { inst.Run(ctx, restart); });
}

int RunGuarded(std::string_view name, int (*main_fn)(int, char**), int argc, char** argv) {
  try {
    return main_fn(argc, argv);
  } catch (const std::exception& e) {
    StdLogf("%s: unexpected failure: %s", name, e.what());
    return 1;
  }
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread WatchStopSignals(std::function<void(int signal)> on_signal) {
  return std::jthread([on_signal = std::move(on_signal)](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!stop.stop_requested()) {
      timespec poll_every{0, 200 * 1000 * 1000};
      // Takes a pending blocked signal without a handler. A timeout returns -1, and the loop then
      // looks at the stop token again.
      const int sig = sigtimedwait(&set, nullptr, &poll_every);
      if (sig > 0) {
        on_signal(sig);
        return;
      }
    }
  });
}

Core StartCore(int argc, const char* const* argv, const std::string& source) {
  // A caller or peer hanging up must not kill the daemon.
  signal(SIGPIPE, SIG_IGN);
  Core core;
  ConfigFlag flag = ParseConfigFlag(argc, argv);
  // A status of 0 or more means the command line already settled the run; a negative one means
  // carry on.
  if (flag.exit_status >= 0) {
    std::fputs(flag.output.c_str(), stderr);
    ExitNow(flag.exit_status);
  }
  core.config_path = flag.path;

  auto cfg = config::Load(core.config_path);
  if (cfg) {
    core.cfg = std::move(*cfg);
  } else if (Is(cfg.error(), ErrNotExist)) {
    // Only a missing file leads to the defaults. One that exists but fails to load ends the start,
    // so a broken configuration is not silently replaced.
    StdLogf("no config at %s, using defaults", core.config_path);
    core.cfg = config::Default();
  } else {
    StdLogf("loading config: %v", cfg.error());
    ExitNow(1);
  }

  auto database = db::Open(core.cfg.database.path);
  if (!database) {
    StdLogf("opening database: %v", database.error());
    ExitNow(1);
  }
  core.db = std::move(*database);

  // Held by unique_ptr, so the pointer given to the logger stays valid when core is moved to the
  // caller.
  core.log_store = std::make_unique<applog::Store>(*core.db);
  // Only Logs is set, as no other store is open yet. The cap is applied before the logger exists.
  maintenance::Deps limited;
  limited.Logs = core.log_store.get();
  maintenance::ApplyLimits(core.cfg.maintenance, limited);
  core.log = std::make_unique<applog::Logger>(core.log_store.get(), source);
  return core;
}

namespace {

// Lets a store with RenameNetwork serve as a config::NetworkRenamer.
template <class S>
class Renamer final : public config::NetworkRenamer {
 public:
  explicit Renamer(S& store) : store_(store) {}
  Result<std::int64_t> RenameNetwork(const std::string& old_name,
                                     const std::string& new_name) override {
    return store_.RenameNetwork(old_name, new_name);
  }

 private:
  S& store_;
};

}  // namespace

Stores::Stores(Core& core)
    : users(*core.db),
      messages(*core.db),
      files(*core.db, core.cfg.bbs.files_dir),
      netmail(*core.db) {
  // Both adapters hold references and live just for the call below.
  Renamer message_renamer(messages);
  Renamer file_renamer(files);
  auto result = config::ApplyNetworkRenames(core.cfg, {&message_renamer, &file_renamer});
  if (result.err.failed()) {
    core.log->Fatal("renaming area groups to network names: %v", result.err);
  }
  if (result.renamed > 0) {
    core.log->Info("renamed %d area group(s) to their network's short name", result.renamed);
  }
}

}  // namespace quorvalis::app
