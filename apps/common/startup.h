// Start-up steps both daemons share: the command line, the configuration (or
// the built-in defaults when the file is missing), the database, and the
// activity log with the configured row cap. Failures here end the process
// with status 1 after a line on standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "applog/applog.h"
#include "config/config.h"
#include "db/db.h"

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

// Applies pending network renames to the message store, then the file
// store; a failure is fatal, a non-zero count is logged.
void ApplyRenames(Core& core, config::NetworkRenamer& messages, config::NetworkRenamer& files);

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

// Blocks SIGINT and SIGTERM in this thread and every thread started after it,
// so that one thread can take them with WaitForStopSignal.
void BlockStopSignals();

// The version text without its leading "Quorvalis BBS v" (as registered).
std::string ShortVersion(std::string_view version);

// Ends the process at once with the status, without running static
// destructors under threads that still run.
[[noreturn]] void ExitNow(int status);

}  // namespace quorvalis::app
