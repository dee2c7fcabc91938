// Test-only helpers: a fake clock, temporary directories, free loopback ports,
// waiting for a condition without fixed sleeps, and running the real binaries.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quorvalis::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000))) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago. Another program may
// bind it before the caller does: start servers with StartListening instead.
int FreePort();

// True when the process pid (or a process it started) holds a TCP socket
// listening on port, on any local address: a listener of some other program
// never counts.
bool ListensOn(int pid, int port);

// A socket connected to 127.0.0.1:port (-1 on failure; the caller closes
// it) whose receive buffer is as small as the system allows, set before
// connecting so that the window it offers stays tiny too: a client that
// never reads it stalls the server's output after a few kilobytes.
int DialTinyWindow(int port);

// Polls cond every few milliseconds until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// n bytes of every value, the same for the same seed (files for transfer tests).
std::string Pattern(size_t n, int seed = 0);

// Path of a built program (bbs, mailer, ...) in the build tree.
std::string BinaryPath(const std::string& name);

// A child process with its standard error captured into a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& workdir,
          const std::string& stderr_path);
  ~Process();  // kills (SIGKILL) and reaps the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status, or -1 on timeout, 128+n for signal n.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

std::string ReadAll(const std::string& path);

}  // namespace quorvalis::testing

namespace quorvalis::testing {

// Starts a server on a free port: start(port) launches it. Waits until that
// very process listens on the port. A port taken meanwhile by a test running
// beside this one shows as the process ending with "address already in use"
// in log_path; then it starts again on another port. Returns the running
// process, or null with the reason (and log_path's contents) in *why.
std::unique_ptr<Process> StartListening(
    const std::function<std::unique_ptr<Process>(int port)>& start, const std::string& log_path,
    int* port, std::string* why);

// Starts the real bbs in dir with the configuration make_yaml(port) returns,
// its Telnet (or SSH) listener on 127.0.0.1:port, through StartListening.
// Nobody has connected when it returns. Returns the running board, or null
// with the reason in *why.
std::unique_ptr<Process> StartBoard(const TempDir& dir,
                                    const std::function<std::string(int port)>& make_yaml,
                                    int* port, std::string* why);

// A program's version text as the service registry records it: without its
// leading "Quorvalis BBS v".
std::string RegisteredVersion(std::string_view version);

// The checkout's root (tests run there).
std::string RepoRoot();

}  // namespace quorvalis::testing
