/*
 * Holds the table of known games and the steps that prepare a fresh copy of two of them. A step
 * writes the game's settings first and then runs the game's own program, either with its output on
 * a pipe (RunCombined) or by answering its prompts on a pseudo-terminal (scriptConsole). Both
 * runners share Collector, whose thread gathers output while the caller watches the child and the
 * context. A collector has to be stopped before its descriptor is closed, since its thread polls
 * and reads that descriptor until then.
 */
#include "doors/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "doors/doors.h"
#include "doors/process.h"

namespace quorvalis::doors {

namespace {

constexpr std::chrono::milliseconds kPollEvery{200};
// The pause between seeing a prompt and answering it, which gives the program time to start
// reading its input.
constexpr std::chrono::milliseconds kBeforeTyping{300};
// How long a scripted program may take to end by itself, after success and failure alike, before
// its group is killed.
constexpr std::chrono::seconds kExitGrace{3};

// The cast matters: isspace is undefined for negative values, which plain char gives for bytes
// from 0x80 up where char is signed.
std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Lets a prompt match however the program lays it out: "\x1b[1mReset   \x1b[0mUsurper\r\n?"
// becomes "ResetUsurper?". Escapes that do not start with ESC and "[" stay in the text.
std::string WithoutEscapesAndSpace(std::string s) {
  static const RE2 escape("\\x1b\\[[0-9;?]*[A-Za-z]");
  RE2::GlobalReplace(&s, escape, "");
  return WithoutSpace(s);
}

// Collects everything a descriptor delivers until it closes or Stop.
class Collector {
 public:
  explicit Collector(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~Collector() { Stop(); }
  // May be called again: the second call, such as the destructor's, finds the thread no longer
  // joinable and does nothing.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::move(buf_);
  }
  // Copies the buffer and leaves it in place, so a prompt that arrives in pieces can be looked for
  // again once more of it is there.
  std::string Peek() {
    std::lock_guard lock(mu_);
    return buf_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    buf_.clear();
  }

 private:
  // After Stop, what the program wrote before it ended is still read: until
  // the end of the stream, a quiet 50 ms, or a second at most (a descendant
  // may hold the stream open and keep writing).
  void loop() {
    char b[4096];
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
      // Set once, on the first pass that sees the stop, so a stream that keeps delivering cannot
      // push the deadline back.
      if (stop_ && !drain_until)
        drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (drain_until && std::chrono::steady_clock::now() >= *drain_until) return;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      // A quiet 50 ms is normal while the program runs, but after Stop it means that the rest has
      // been read.
      if (r <= 0) {
        if (drain_until) return;
        continue;
      }
      ssize_t n = read(fd_, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of a pipe. A pseudo-terminal reports EIO instead once its other end has no
      // holders.
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string buf_;
  // Declared last so that the flag, mutex and buffer exist before the thread starts using them.
  std::jthread thread_;
};

// Runs a program with its combined output captured, ended at ctx's end.
Error RunCombined(const Context& ctx, const std::string& path, std::vector<std::string> argv,
                  const std::string& dir, std::string* output) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  LaunchOptions launch;
  launch.Path = path;
  // The caller passes the arguments alone; the program's path goes in front as argv[0].
  argv.insert(argv.begin(), path);
  launch.Argv = argv;
  launch.Dir = dir;
  launch.Stdout = launch.Stderr = pipefd[1];
  auto started = Child::Spawn(launch);
  // The child has its own copy. While this one stayed open, the collector would not see the end of
  // the stream when the child ends.
  close(pipefd[1]);
  if (!started) {
    close(pipefd[0]);
    return started.error();
  }
  auto& child = **started;
  Collector out(pipefd[0]);
  Error result;
  for (;;) {
    if (auto st = child.WaitFor(std::chrono::milliseconds(50))) {
      if (!st->ok()) result = Error::New(st->String());
      break;
    }
    // Looked at after each 50 ms wait, so a cancelled context is noticed about that late. The
    // child is waited for after the kill, and the context's error is returned rather than "signal:
    // killed".
    if (ctx.Done()) {
      child.SignalGroup(SIGKILL);
      child.Wait();
      result = ctx.Err();
      break;
    }
  }
  out.Stop();
  close(pipefd[0]);
  *output = out.Take();
  return result;
}

Error CopyFile(const std::string& from, const std::string& to) {
  std::string data = TRY(ReadFile(from));
  TRY(WriteFile(to, data, 0644));
  // chmod is not subject to the umask, so this asks for exactly 0644 whatever mode the file was
  // created with.
  chmod(to.c_str(), 0644);
  return {};
}

}  // namespace

// Returns the name as spelled on disk: with "Usurp.Ctl" in dir, asking for "USURP.CTL" gives
// dir/Usurp.Ctl. If several entries differ just in case, the one readdir delivers first wins. A
// directory that cannot be opened counts as not found.
std::optional<std::string> findCaseInsensitive(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (EqualFold(e->d_name, name)) {
      found = PathJoin(dir, e->d_name);
      break;
    }
  }
  closedir(d);
  return found;
}

// Rewrites matching lines where they stand and keeps the others, comments included. File keys are
// upper-cased before the lookup, so the keys in values must be upper case to match. With BBSNAME
// set to " New Board ", the line "bbsname Old Name" becomes "BBSNAME New Board". If a key occurs
// twice in the file, both lines are set.
Error setCtlValues(const std::string& path, const std::map<std::string, std::string>& values) {
  auto data = ReadFile(path);
  if (!data) return Errorf("doors: reading %s: %w", PathBase(path), data.error());
  // Line ends are reduced to LF and trailing blank lines dropped, so appended keys follow the last
  // line directly and the file ends in a single CR LF.
  std::string text = ReplaceAll(*data, "\r\n", "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = Split(text, "\n");
  std::map<std::string, bool> used;
  for (auto& line : lines) {
    auto words = Fields(line);
    if (words.empty()) continue;
    std::string key = ToUpper(words[0]);
    auto v = values.find(key);
    if (v == values.end()) continue;
    line = key + " " + TrimSpace(v->second);
    used[key] = true;
  }
  // These four keys are appended, in this order, when the file lacks them. Another key in values
  // takes effect just where the file already has a line for it.
  for (const char* key : {"SYSOPFIRST", "SYSOPLAST", "BBSNAME", "BBSTYPE"}) {
    auto v = values.find(key);
    if (v != values.end() && !used[key])
      lines.push_back(std::string(key) + " " + TrimSpace(v->second));
  }
  std::string out = Join(lines, "\r\n") + "\r\n";
  if (Error err = WriteFile(path, out, 0644); err.failed()) {
    return Errorf("doors: writing %s: %w", PathBase(path), err);
  }
  chmod(path.c_str(), 0644);
  return {};
}

// For each step it polls the collected output until the expected text appears, then types the
// answer. The context covers the steps together, not each one separately. It returns the first
// failure, or success once the last answer is typed; the program's exit status is not part of the
// result, so callers have to check its effects themselves.
Error scriptConsole(const Context& ctx, const std::string& dir, const std::string& program,
                    const std::vector<consoleStep>& steps) {
  auto pty = openPTY();
  if (!pty) return Errorf("starting %s: %w", program, pty.error());
  LaunchOptions launch;
  launch.Path = program;
  launch.Argv = {program};
  launch.Dir = dir;
  launch.ExtraEnv = {"TERM=xterm"};
  launch.Stdin = launch.Stdout = launch.Stderr = pty->Slave;
  launch.Group = LaunchOptions::Group::kNewSessionWithTerminal;
  auto started = Child::Spawn(launch);
  // The child holds its own copy of the terminal end; the parent needs just the master, for both
  // reading and typing.
  close(pty->Slave);
  if (!started) {
    close(pty->Master);
    return Errorf("starting %s: %w", program, started.error());
  }
  std::unique_ptr<Child> child = std::move(*started);
  auto output = std::make_unique<Collector>(pty->Master);

  Error result;
  for (const auto& step : steps) {
    // Stripped of white space just like the output, as the two could not match otherwise: "Reset
    // Usurper?" is searched for as "ResetUsurper?".
    std::string want = WithoutSpace(step.Expect);
    bool found = false;
    while (!found) {
      if (WithoutEscapesAndSpace(output->Peek()).find(want) != std::string::npos) {
        found = true;
        break;
      }
      // Checked after the search, so output already collected from a program that has since ended
      // can still satisfy the step.
      if (child->Exited()) {
        result = Errorf("%s exited while waiting for %q", program, step.Expect);
        break;
      }
      if (!ctx.Wait(kPollEvery)) {
        result = Errorf("waiting for %q: %w", step.Expect, ctx.Err());
        break;
      }
    }
    if (!found) break;
    // Drops the matched prompt so that the next step cannot be satisfied by the same text.
    output->Clear();
    if (!ctx.Wait(kBeforeTyping)) {
      result = Errorf("waiting for %q: %w", step.Expect, ctx.Err());
      break;
    }
    std::string_view send = step.Send;
    while (!send.empty()) {
      ssize_t n = write(pty->Master, send.data(), send.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Errorf("typing into %s: %w", program, Error::FromErrno(errno, "write"));
        break;
      }
      // write may take part of the answer; the loop goes on with the rest.
      send.remove_prefix(static_cast<size_t>(n));
    }
    if (result.failed()) break;
  }
  // Runs on the failure paths too. A program still waiting for input is therefore killed after the
  // grace, and the result found above stays as it is.
  if (!child->WaitFor(kExitGrace)) {
    child->SignalGroup(SIGKILL);
    child->Wait();
  }
  output.reset();
  close(pty->Master);
  return result;
}

// The settings file is written first because the program is told to reset from its configuration.
// "-data data" is relative, and works because the program is started in game_dir. On failure the
// program's trimmed output is added to the error.
Error prepareImmortalBarons(const Context& ctx, const std::string& game_dir,
                            const std::string& bbs_name, const std::string& sysop_name) {
  std::string data = PathJoin(game_dir, "data");
  if (Error err = MkdirAll(data, 0755); err.failed()) return Errorf("doors: %w", err);
  std::string json = PathJoin(data, "door.json");
  if (Error err = WriteFile(json, R"({"DropfileFormat":"door32"})", 0644); err.failed()) {
    return Errorf("doors: writing door.json: %w", err);
  }
  chmod(json.c_str(), 0644);
  std::string out;
  Context limited = ctx.WithTimeout(immortalBaronsLimit);
  Error err = RunCombined(limited, PathJoin(game_dir, "immortal-barons"),
                          {"-reset-from-config", "-data", "data"}, game_dir, &out);
  if (err.failed()) {
    return Errorf("doors: creating the Immortal Barons world: %w: %s", err, TrimSpace(out));
  }
  return {};
}

// Puts the two settings files in place, fills in the board's details, has the game's editor reset
// the game, and then checks that data exists. Can be repeated: settings files already there are
// not replaced by the samples, though the four CTL values are set anew each time.
Error prepareUsurper(const Context& ctx, const std::string& game_dir, const std::string& bbs_name,
                     const std::string& sysop_name) {
  for (const std::string name : {"USURPER.CFG", "USURP.CTL"}) {
    // The copy gets the upper-case name, whatever the sample's spelling; a file already present
    // under other casing keeps its name.
    if (findCaseInsensitive(game_dir, name)) continue;
    std::optional<std::string> from;
    if (auto samples = findCaseInsensitive(game_dir, "SAMPLES")) {
      from = findCaseInsensitive(*samples, name);
    }
    if (!from) return Errorf("doors: Usurper's SAMPLES/%s is missing", name);
    if (Error err = CopyFile(*from, PathJoin(game_dir, name)); err.failed()) {
      return Errorf("doors: %w", err);
    }
  }
  auto [first, last] = splitName(sysop_name);
  std::string ctl =
      findCaseInsensitive(game_dir, "USURP.CTL").value_or(PathJoin(game_dir, "USURP.CTL"));
  TRY(setCtlValues(
      ctl,
      {{"BBSTYPE", "DOOR32"}, {"SYSOPFIRST", first}, {"SYSOPLAST", last}, {"BBSNAME", bbs_name}}));
  std::string editor =
      findCaseInsensitive(game_dir, "EDITOR.EXE").value_or(PathJoin(game_dir, "EDITOR.EXE"));
  Context limited = ctx.WithTimeout(usurperEditorLimit);
  // One prompt and its answer each. The single letters go without a carriage return, while the
  // last step sends one to acknowledge the final message.
  Error err = scriptConsole(limited, game_dir, editor,
                            {{"Reset Game", "r"},
                             {"Reset Usurper?", "y"},
                             {"really sure", "y"},
                             {"has been RESET", "\r"}});
  if (err.failed()) return Errorf("doors: resetting Usurper with EDITOR.EXE: %w", err);
  // scriptConsole does not report the editor's exit status, so the presence of data is what shows
  // that the reset worked. "." and ".." are in every directory and do not count.
  auto data = findCaseInsensitive(game_dir, "DATA");
  bool has_data = false;
  if (data && IsDirectory(*data)) {
    if (DIR* d = opendir(data->c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") has_data = true;
      }
      closedir(d);
    }
  }
  if (!has_data) return Errorf("doors: Usurper's EDITOR.EXE did not create its game data");
  return {};
}

// Built on the first call and shared from then on, so the reference stays valid. A machine
// architecture absent from ArchWords, such as arm64 for the DOS-style Usurper, has no publisher's
// word in that template.
const std::vector<InstallTemplate>& InstallTemplates() {
  static const std::vector<InstallTemplate> table = {
      {"uMRC chat client",
       {{"amd64", "x64"}, {"arm64", "arm64"}},
       "tar.gz",
       "",
       {"umrc-client", "umrc-bridge", "setup"},
       nullptr},
      {"Immortal Barons",
       {{"amd64", "amd64"}, {"arm64", "arm64"}},
       "tar.gz",
       "immortal-barons-v0.2.0-linux-{arch}",
       {},
       prepareImmortalBarons},
      {"Usurper (native port)",
       {{"amd64", "x64"}, {"arm64", "ARM64"}},
       "zip",
       "",
       {"UsurperReborn"},
       nullptr},
      {"Usurper (DOS-style files)",
       {{"amd64", "x86_64"}},
       "zip",
       "",
       {"USURPER.EXE", "EDITOR.EXE"},
       prepareUsurper},
  };
  return table;
}

}  // namespace quorvalis::doors
