/*
 * Keeps the configured background programs running, each on a terminal of its own. Run compares
 * the wanted programs with the running ones at intervals and gives each a thread; supervise
 * restarts its program with growing pauses, and runOnce covers a single life of it. Output goes
 * from the terminal through TerminalReader and scanTerminalLines into the log. Stopping goes the
 * other way: Run cancels a program's context, runOnce notices and terminates the child, and Run
 * joins the thread.
 */
#include "doors/supervisor.h"

#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "doors/process.h"

namespace quorvalis::doors {

namespace {

const RE2& ansiEscape() {
  static const RE2 re("\\x1b\\[[0-9;?]*[A-Za-z]");
  return re;
}

// Reads a terminal's output on its own thread until the terminal closes or
// the given moment passes.
class TerminalReader {
 public:
  TerminalReader(int fd, std::function<void(std::string_view)> sink)
      : fd_(fd), sink_(std::move(sink)), thread_([this] { loop(); }) {}
  ~TerminalReader() { Stop(std::chrono::steady_clock::now()); }
  // Ends the reader once nothing more arrives by `until`, and waits for it.
  void Stop(std::chrono::steady_clock::time_point until) {
    // Stored as a bare tick count so that it can be atomic; zero stands for no stop requested.
    until_ = until.time_since_epoch().count();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    char buf[4096];
    for (;;) {
      // Looked at between polls of at most 100 ms, so the reader may end that much after the
      // moment. Until then it goes on reading, even when nothing arrives.
      auto stop_at = until_.load();
      if (stop_at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= stop_at) {
        return;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // EIO: every holder of the terminal's other end has gone.
      if (n <= 0) return;
      sink_(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  int fd_;
  std::function<void(std::string_view)> sink_;
  std::atomic<std::chrono::steady_clock::rep> until_{0};
  std::jthread thread_;
};

// Identifies a program by door, directory and full command, so a changed argument makes it a
// different program. The NUL separators keep {"ab", "c"} and {"a", "bc"} apart.
std::string Key(const Program& p) {
  std::string k = p.Door + '\0' + p.Dir;
  for (const auto& c : p.Command) k += '\0' + c;
  return k;
}

}  // namespace

std::vector<Program> ProgramsFromConfig(const std::vector<config::DoorConfig>& entries) {
  std::vector<Program> out;
  for (const auto& e : entries) {
    // The directory is checked on each call, so an entry whose directory does not exist is left
    // out until it does.
    if (e.program.empty() || !e.kind.empty() || e.dir.empty() || !IsDirectory(e.dir)) continue;
    out.push_back(Program{e.name, e.dir, e.program});
  }
  return out;
}

// Blocks until the child has ended. One that is already reaped gets no signal.
void terminate(Child& child) {
  child.SignalGroup(SIGTERM);
  if (child.WaitFor(killGrace)) return;
  child.SignalGroup(SIGKILL);
  child.Wait();
}

// A line may be spread over several calls. CR and LF each end a line, so "ready\r\n" delivers
// "ready" and then an empty line, which the receiver has to expect.
void scanTerminalLines::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      line_(partial_);
      partial_.clear();
    } else {
      partial_ += c;
    }
  }
}

// Delivers a last line that had no line end, such as a prompt or a message cut off by the exit.
void scanTerminalLines::Finish() {
  if (!partial_.empty()) line_(partial_);
  partial_.clear();
}

std::string cleanTerminalLine(std::string_view line) {
  std::string s(line);
  // Has to come before the control bytes are dropped: without its ESC, "\x1b[32m" would no longer
  // match and "[32m" would stay in the text.
  RE2::GlobalReplace(&s, ansiEscape(), "");
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 text passes through whole.
    if (b < 0x20 || b == 0x7f) continue;
    out += c;
  }
  return TrimSpace(out);
}

// Blocks until ctx ends and all program threads are joined. Each round stops what is no longer
// wanted before it starts what is new, so a program whose command was changed has ended before its
// successor starts.
void Supervisor::Run(const Context& ctx) {
  struct Running {
    Context ctx;
    std::jthread thread;
  };
  std::map<std::string, Running> running;
  auto every =
      CheckEvery.count() > 0 ? CheckEvery : std::chrono::nanoseconds(std::chrono::seconds(10));
  for (;;) {
    std::vector<Program> list = Programs ? Programs() : std::vector<Program>{};
    std::map<std::string, Program> wanted;
    for (const auto& p : list) {
      // Dropping empty commands here lets runOnce use Command[0] unchecked. Entries with equal
      // keys collapse into one.
      if (!p.Command.empty()) wanted.emplace(Key(p), p);
    }
    for (auto it = running.begin(); it != running.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      it->second.ctx.Cancel();
      // Waits for the child's termination, so a slow program holds up the rest of the round.
      it->second.thread.join();
      it = running.erase(it);
    }
    for (const auto& [key, p] : wanted) {
      if (running.count(key)) continue;
      // A context of its own lets one program be stopped without the others, while the end of ctx
      // still reaches it.
      Context child = ctx.WithCancel();
      Running& r = running[key];
      r.ctx = child;
      r.thread = std::jthread([this, child, p = p] { supervise(child, p); });
    }
    if (Store) {
      std::vector<std::string> keep;
      // The full wanted list is passed each round, not just the changes, so the store can drop
      // entries for programs that are gone.
      for (const auto& [key, p] : wanted) keep.push_back(p.ServiceName());
      if (Error err = Store->RemoveDoorPrograms(keep); err.failed()) warn(err.Text());
    }
    if (!ctx.Wait(every)) break;
  }
  // All are cancelled before the first join, so the programs shut down side by side and not one
  // after the other.
  for (auto& [key, r] : running) r.ctx.Cancel();
  for (auto& [key, r] : running) r.thread.join();
}

// Runs the program again and again until ctx ends, whatever its exit status. With a MinBackoff of
// 1 s and a MaxBackoff of 5 s, quick failures are followed by pauses of 1, 2, 4, 5 and 5 s.
void Supervisor::supervise(const Context& ctx, const Program& p) {
  const quorvalis::Clock& clock = Clock ? *Clock : SystemClock();
  std::chrono::nanoseconds delay = MinBackoff;
  for (;;) {
    auto started = clock.Now();
    bool restarted = runOnce(ctx, p);
    if (ctx.Done()) return;
    // A restart that was asked for is no failure: it happens at once and resets the pause.
    if (restarted) {
      delay = MinBackoff;
      continue;
    }
    // A run that lasted long enough clears the earlier failures, so the next pause is the shortest
    // again.
    if (clock.Now() - started >= StableAfter) delay = MinBackoff;
    warn(Sprintf("%s: background program not running, starting it again in %s", p.Door,
                 FormatDuration(delay)));
    bool waited = Sleep ? Sleep(ctx, delay) : ctx.Wait(delay);
    if (!waited || ctx.Done()) return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, MaxBackoff);
  }
}

// Starts the program, follows it to its end and cleans up. Returns true just for a requested
// restart; a failed start, an exit and a cancelled context all give false, and supervise tells the
// last apart by looking at ctx.
bool Supervisor::runOnce(const Context& ctx, const Program& p) {
  std::string path = p.Command[0];
  // Even a bare name is taken from the program's directory; since the path then has a slash, Spawn
  // does not search PATH.
  if (path.empty() || path[0] != '/') path = PathJoin(p.Dir, path);
  if (auto abs = AbsolutePath(path)) path = *abs;
  std::string program_name = PathBase(path);

  auto pty = openPTY();
  if (!pty) {
    warn(Sprintf("%s: background program: %v", p.Door, pty.error()));
    return false;
  }
  LaunchOptions launch;
  launch.Path = path;
  launch.Argv = p.Command;
  launch.Argv[0] = path;
  launch.Dir = p.Dir;
  launch.Stdin = launch.Stdout = launch.Stderr = pty->Slave;
  launch.Group = LaunchOptions::Group::kNewSessionWithTerminal;
  launch.ParentDeathSignal = SIGTERM;
  auto started = Child::Spawn(launch);
  // With the parent's copy closed, the reader gets its end of stream once the program and its
  // descendants have let go of the terminal.
  close(pty->Slave);
  if (!started) {
    close(pty->Master);
    warn(Sprintf("%s: starting background program %s: %v", p.Door, p.Command[0], started.error()));
    return false;
  }
  std::unique_ptr<Child> child = std::move(*started);
  info(Sprintf("%s: background program %s started (pid %d)", p.Door, program_name, child->pid()));
  std::int64_t stamp = 0;
  if (Store) {
    auto registered = Store->RegisterProcess(p.ServiceName(), program_name, child->pid());
    if (!registered) {
      warn(Sprintf("%s: registering background program: %v", p.Door, registered.error()));
    } else {
      stamp = *registered;
    }
  }

  // Called on the reader's thread while the program runs. The second half of a CR LF arrives as an
  // empty line and is skipped here.
  scanTerminalLines lines([&](std::string_view line) {
    std::string clean = cleanTerminalLine(line);
    if (!clean.empty()) info(Sprintf("%s: %s", p.Door, clean));
  });
  auto reader = std::make_unique<TerminalReader>(pty->Master,
                                                 [&lines](std::string_view b) { lines.Feed(b); });
  // The order counts: once the reader is joined, this thread may touch lines, flush the unfinished
  // one and close the descriptor.
  auto finish = [&](std::chrono::nanoseconds grace) {
    reader->Stop(std::chrono::steady_clock::now() + grace);
    reader.reset();
    lines.Finish();
    close(pty->Master);
  };

  auto beat =
      HeartbeatEvery.count() > 0 ? HeartbeatEvery : std::chrono::nanoseconds(heartbeatEvery);
  auto next_beat = std::chrono::steady_clock::now() + beat;
  for (;;) {
    // Also serves as the loop's pause, so a cancelled context or a due heartbeat is noticed within
    // about 50 ms.
    auto exited = child->WaitFor(std::chrono::milliseconds(50));
    if (exited) {
      // The last output may still be in the terminal, so the reader gets up to a second to fetch
      // it. The stops below allow no such time.
      finish(std::chrono::seconds(1));
      if (!exited->ok()) {
        warn(Sprintf("%s: background program exited: %s", p.Door, exited->String()));
      }
      return false;
    }
    if (ctx.Done()) {
      terminate(*child);
      finish(std::chrono::milliseconds(0));
      info(Sprintf("%s: background program stopped", p.Door));
      return false;
    }
    if (std::chrono::steady_clock::now() >= next_beat) {
      // Counted from the planned time, not from now, so small delays do not add up.
      next_beat += beat;
      if (Store) {
        (void)Store->Heartbeat(p.ServiceName());
        // The stamp from registration is handed over so that the store can relate a request to
        // this run; it stays 0 if registration failed.
        if (Store->RestartRequested(p.ServiceName(), stamp)) {
          info(Sprintf("%s: restarting background program, as asked in the web admin", p.Door));
          terminate(*child);
          finish(std::chrono::milliseconds(0));
          return true;
        }
      }
    }
  }
}

}  // namespace quorvalis::doors
