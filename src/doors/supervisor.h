// The door supervisor: keeps each door's background service program running
// on a pseudo-terminal, logs what it prints, restarts it with growing delays
// when it stops, reports it in the service registry and restarts it when the
// web admin asks.
//
// Thread-safety: Run owns the table of running programs; each program is
// supervised on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "services/services.h"

namespace quorvalis::doors {

class Child;

struct Program {
  std::string Door;
  std::string Dir;
  std::vector<std::string> Command;
  std::string ServiceName() const { return "door:" + Door; }
  bool operator==(const Program&) const = default;
};

// The service programs of a door list: entries with a program, no kind and an
// existing directory, in file order.
std::vector<Program> ProgramsFromConfig(const std::vector<config::DoorConfig>& entries);

inline constexpr std::chrono::seconds MinBackoff{5};
inline constexpr std::chrono::seconds MaxBackoff{300};
inline constexpr std::chrono::seconds StableAfter{60};
inline constexpr std::chrono::seconds killGrace{5};
inline constexpr std::chrono::seconds heartbeatEvery{2};

// Sends SIGTERM to the child's group; SIGKILL when it is still there after
// killGrace. Returns once the child has been reaped.
void terminate(Child& child);

// Splits terminal output into lines at every CR and every LF.
class scanTerminalLines {
 public:
  explicit scanTerminalLines(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
  void Feed(std::string_view bytes);
  // The last partial line.
  void Finish();

 private:
  std::function<void(std::string_view)> line_;
  std::string partial_;
};

// Escape sequences and control characters removed, white space trimmed.
std::string cleanTerminalLine(std::string_view line);

class Supervisor {
 public:
  std::function<std::vector<Program>()> Programs;
  services::Store* Store = nullptr;  // optional
  std::function<void(const std::string&)> Info;
  std::function<void(const std::string&)> Warn;
  std::chrono::nanoseconds CheckEvery{0};  // 0: 10 s

  // Seams for tests: the clock that measures how long a program ran, the
  // wait between restarts (false when ctx ended first), the heartbeat period.
  const quorvalis::Clock* Clock = nullptr;
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep;
  std::chrono::nanoseconds HeartbeatEvery{0};  // 0: heartbeatEvery

  // Runs until ctx ends, then stops every program.
  void Run(const Context& ctx);

  void supervise(const Context& ctx, const Program& p);
  // True when the program was restarted on request.
  bool runOnce(const Context& ctx, const Program& p);

 private:
  void info(const std::string& s) const {
    if (Info) Info(s);
  }
  void warn(const std::string& s) const {
    if (Warn) Warn(s);
  }
};

}  // namespace quorvalis::doors
