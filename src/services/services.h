// The daemons' side of the service registry (`services` table): registering,
// heartbeating, noticing restart requests from the web admin, and removing
// rows of door programs that are no longer configured. Times are Unix ms.
//
// Thread-safety: Store operations are single statements on the shared handle;
// Instance::Run runs on its own thread for the life of the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "db/db.h"

namespace quorvalis::services {

inline constexpr std::chrono::seconds HeartbeatEvery{5};
inline constexpr std::chrono::seconds pollEvery{2};

class Store;

inline constexpr ErrorKind ErrUnknownService{"services: no such service"};

// One registry row as read back; times are Unix ms.
struct Row {
  std::string Name;
  std::string Version;
  std::int64_t Pid = 0;
  std::int64_t StartedAt = 0;
  std::int64_t HeartbeatAt = 0;
  std::int64_t RestartRequestedAt = 0;
  std::string RestartMode;
  std::string RestartNeeded;
};

// How often Run checks for a request and writes a heartbeat (tests shorten them).
struct Intervals {
  std::chrono::milliseconds poll = pollEvery;
  std::chrono::milliseconds heartbeat = HeartbeatEvery;
};

class Instance {
 public:
  Instance(Store* store, std::string name, std::int64_t started_at)
      : store_(store), name_(std::move(name)), startedAt_(started_at) {}

  // Heartbeats and checks for a restart request until ctx ends, or until it
  // calls restart(mode) once and returns.
  void Run(const Context& ctx, const std::function<void(const std::string& mode)>& restart,
           Intervals every = Intervals()) const;

  const std::string& name() const { return name_; }
  std::int64_t startedAt() const { return startedAt_; }

 private:
  Store* store_;
  std::string name_;
  std::int64_t startedAt_;
};

class Store {
 public:
  explicit Store(db::Database& db, const Clock& clock = SystemClock()) : db_(db), clock_(clock) {}

  // Registers the calling process.
  Result<Instance> Register(const std::string& name, const std::string& version);
  // Registers another process (a door program); returns its start time.
  Result<std::int64_t> RegisterProcess(const std::string& name, const std::string& version,
                                       std::int64_t pid);
  Error Heartbeat(const std::string& name);
  // True when the row asks for a restart made after startedAt; read errors
  // (a missing row among them) count as no.
  bool RestartRequested(const std::string& name, std::int64_t startedAt);
  // Deletes every "door:" row whose name is not kept.
  Error RemoveDoorPrograms(const std::vector<std::string>& keep);

  // The sysop's side (the command line): every row, and asking one to
  // restart (mode "now" or "idle"); ErrUnknownService when there is no row.
  Result<std::vector<Row>> List();
  Error RequestRestart(const std::string& name, const std::string& mode);

  // The request (time, mode) of a row; used by Run.
  Result<std::pair<std::int64_t, std::string>> ReadRequest(const std::string& name);
  const Clock& clock() const { return clock_; }

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace quorvalis::services
