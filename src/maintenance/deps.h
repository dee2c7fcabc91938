// What the nightly maintenance works on. Every store may be absent; its step
// (or its limit) is then skipped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace quorvalis {
namespace db {
class Database;
}
namespace message {
class Store;
}
namespace file {
class Store;
}
namespace applog {
class Store;
}
namespace binkplog {
class Store;
}
namespace archive {
class Store;
}
}  // namespace quorvalis

namespace quorvalis::maintenance {

struct Deps {
  db::Database* DB = nullptr;
  message::Store* Messages = nullptr;  // deletes go through it to keep its bookkeeping
  file::Store* Files = nullptr;
  applog::Store* Logs = nullptr;
  binkplog::Store* SessionLog = nullptr;
  archive::Store* Archive = nullptr;
  std::string DBPath;  // for the sizes in the report; empty: unknown
  // Time of the run and of the ages; tests move it.
  const Clock* clock = &SystemClock();
  // Waits between checkpoint attempts; returns false when ctx ended first.
  // Tests replace it to act between attempts without waiting.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds pause)> wait =
      [](const Context& ctx, std::chrono::nanoseconds pause) { return ctx.Wait(pause); };
};

}  // namespace quorvalis::maintenance
