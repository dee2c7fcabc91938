// Start-up steps both daemons share: the command line, the configuration (or
// the built-in defaults when the file is missing), the database, and the
// activity log with the configured row cap, and the stores both keep.
// Failures here end the process with status 1 after a line on standard error.
//
// Thread-safety: start-up runs on the main thread before any other starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "applog/applog.h"
#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "file/file.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "services/services.h"
#include "user/user.h"

namespace quorvalis::app {

struct Core {
  std::string config_path;
  config::Config cfg;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<applog::Store> log_store;
  std::unique_ptr<applog::Logger> log;
};

// Runs the shared steps; `source` is "bbs" or "mailer".
Core StartCore(int argc, const char* const* argv, const std::string& source);

// The stores both daemons keep over the one database. Opening them applies
// the pending network renames to the message store, then the file store: a
// failure is fatal, a non-zero count is logged. The daemons take the members
// apart in this order (auto& [users, messages, files, netmail]).
struct Stores {
  explicit Stores(Core& core);
  user::Store users;
  message::Store messages;
  file::Store files;
  netmail::Store netmail;
};

// Blocks SIGINT and SIGTERM in this thread and every thread started after it,
// so that one thread can take them with WatchStopSignals.
void BlockStopSignals();

// Takes SIGINT and SIGTERM (blocked by BlockStopSignals) on a thread of its
// own and calls on_signal once with the first that arrives, then ends; a
// stop request ends it without a call (it looks every 200 ms).
std::jthread WatchStopSignals(std::function<void(int signal)> on_signal);

// The version text without its leading "Quorvalis BBS v" (as registered).
std::string ShortVersion(std::string_view version);

// Registers the daemon in the service list as name and, on a thread of its
// own, keeps its heartbeat and answers a restart request with restart(mode)
// until ctx ends. A registration that fails is logged as a warning and
// nothing runs (the thread returned is empty). registry and ctx must outlive
// the thread.
std::jthread WatchServiceList(services::Store& registry, const std::string& name,
                              const std::string& version, const Context& ctx,
                              std::function<void(const std::string& mode)> restart,
                              applog::Logger& log);

// Runs a daemon's main with the process's one catch-all: an exception that
// escapes it ends the process with status 1 after the line
// "<name>: unexpected failure: <what>" on standard error.
int RunGuarded(std::string_view name, int (*main_fn)(int, char**), int argc, char** argv);

// Ends the process at once with the status, without running static
// destructors under threads that still run.
[[noreturn]] void ExitNow(int status);

}  // namespace quorvalis::app
