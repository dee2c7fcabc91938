// Starting door programs and waiting for them: one place for fork/exec with
// descriptor wiring, new sessions or process groups, a controlling terminal
// and a parent-death signal, and for reaping the child from a waiter thread.
// The child gets the descriptors named in LaunchOptions and no others; in a
// subreaper (base/children.h) what it leaves behind when it ends is ended
// before Wait reports the end.
//
// Thread-safety: a Child may be waited on and signalled from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quorvalis::doors {

struct LaunchOptions {
  std::string Path;  // a name without "/" is looked up on PATH
  std::vector<std::string> Argv;
  std::string Dir;                    // empty: the BBS's own
  std::vector<std::string> ExtraEnv;  // added to the BBS's environment
  int Stdin = -1;                     // -1: the null device
  int Stdout = -1;
  int Stderr = -1;
  int Fd3 = -1;  // -1: none
  enum class Group { kNewGroup, kNewSession, kNewSessionWithTerminal } Group = Group::kNewGroup;
  int ParentDeathSignal = 0;  // 0: none
};

// How a child ended.
struct ExitStatus {
  int Code = 0;    // -1 after a signal
  int Signal = 0;  // the signal that ended it, or 0
  bool ok() const { return Code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// A pseudo-terminal of 25 rows and 80 columns; both ends close-on-exec.
struct PTY {
  int Master = -1;
  int Slave = -1;
};
Result<PTY> openPTY();

// path made absolute against the current directory, and cleaned.
Result<std::string> AbsolutePath(const std::string& path);

class Child {
 public:
  // Starts the program; the error carries the exec failure's errno.
  static Result<std::unique_ptr<Child>> Spawn(const LaunchOptions& launch);
  ~Child();  // kills the group and reaps the child if still running

  pid_t pid() const { return pid_; }
  // Sends sig to the child's whole process group.
  void SignalGroup(int sig);
  // The exit, once reaped; std::nullopt when timeout passes first.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout);
  ExitStatus Wait();
  bool Exited();

 private:
  explicit Child(pid_t pid);
  pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;  // the id may be someone else's from here on
  std::optional<ExitStatus> status_;
  std::jthread waiter_;
};

}  // namespace quorvalis::doors
