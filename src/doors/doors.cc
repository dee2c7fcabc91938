// Door launching: preparing the node directory, starting the program with the
// caller's connection on descriptor 3, copying both ways and cleaning up.
#include "doors/doors.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "kit/ansi/cp437.h"
#include "doors/process.h"

// Run checks the door's drop-file settings, counts the caller in, makes a temporary node directory
// and has one of the two builders fill it and return the command to launch. It then hands that
// command, the connection and a chain of output filters to the bridge, which returns when the door
// has ended. Cleanup hangs on scope guards, so steps undo themselves in reverse order on any
// return. Callers share only the table of in-use counts. It decides when stale lock files may be
// deleted, so a door must be entered through acquire and left through the action it returns.
extern char** environ;

namespace quorvalis::doors {

namespace {

std::mutex activeMu;
// Keyed by door name, so two entries with the same name share one count. A missing key means
// nobody is inside.
std::map<std::string, int> active;

// Runs fn when the scope ends, on every way out.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  // A copy would run fn a second time, for instance counting one caller out twice.
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Values are copied unchecked. A kind other than exactly "dosbox" makes a native door, and
// relative paths stay relative until a builder resolves them.
std::vector<Door> FromConfig(const std::vector<config::DoorConfig>& entries) {
  std::vector<Door> out;
  for (const auto& e : entries) {
    Door d;
    d.Name = e.name;
    d.Kind = e.kind;
    d.MinSL = e.min_sl;
    d.Exe = e.exe;
    d.Dir = e.dir;
    d.Args = e.args;
    d.DOSBoxDir = e.dosbox_dir;
    d.DOSBoxLaunchCmd = e.dosbox_launch_cmd;
    d.DropFile = e.dropfile;
    d.DropFileInDoorDir = e.dropfile_in_door_dir;
    d.LockFiles = e.lock_files;
    d.Stdio = e.stdio;
    d.ANSI16 = e.ansi16;
    out.push_back(std::move(d));
  }
  return out;
}

// Status 3 with the detail "no disk" gives "doors: exited with status 3: no disk"; without detail
// it gives "doors: door exited with status 3". Both carry ErrFailed, so callers can test the kind
// instead of the text.
Error MakeFailed(int exit_code, std::string_view detail) {
  if (!detail.empty()) {
    return Error::New(Sprintf("doors: exited with status %d: %s", exit_code, detail), ErrFailed);
  }
  return Error::New(Sprintf("doors: %s exited with status %d", "door", exit_code), ErrFailed);
}

// Expands placeholders within each argument, so "-n{node}" on node 3 becomes "-n3". The result is
// an argument list and not a shell line: a value containing spaces stays one argument.
std::vector<std::string> nativeArgs(const std::vector<std::string>& args,
                                    const std::string& node_dir, int node, const std::string& ip) {
  std::vector<std::string> out;
  bool any_placeholder = false;
  for (const auto& a : args) {
    bool has = a.find("{dropfile}") != std::string::npos ||
               a.find("{dropfile_dir}") != std::string::npos ||
               a.find("{node}") != std::string::npos || a.find("{ip}") != std::string::npos;
    if (has) any_placeholder = true;
    // With no known address the whole argument goes, not just the placeholder, so the door doesn't
    // get a switch without its value. It still counts as a placeholder for the check after the
    // loop.
    if (ip.empty() && a.find("{ip}") != std::string::npos) continue;
    // One pass, left to right, so a replacement is never expanded again.
    std::string r;
    for (size_t i = 0; i < a.size();) {
      auto starts = [&](std::string_view p) { return a.compare(i, p.size(), p) == 0; };
      if (starts("{dropfile}")) {
        r += node_dir + "/DOOR32.SYS";
        i += 10;
      } else if (starts("{dropfile_dir}")) {
        r += node_dir + "/";
        i += 14;
      } else if (starts("{node}")) {
        r += std::to_string(node);
        i += 6;
      } else if (starts("{ip}")) {
        r += ip;
        i += 4;
      } else {
        r += a[i++];
      }
    }
    out.push_back(std::move(r));
  }
  // Arguments that mention no placeholder would leave the door with no hint of its node directory,
  // so a /P switch with that path is added. An empty argument list gets it too.
  if (!any_placeholder) out.push_back("/P" + node_dir + "/");
  return out;
}

// Builds the batch lines for the autoexec section. D: is the node directory as DOSBoxConfig mounts
// it, so the two must agree on the letter. Blank lines are dropped: "CD GAME", an empty line and
// "START {node}" on node 2 become "CD GAME" and "START 2".
std::string expandLaunchCmd(std::string_view text, const std::string& dropfile, int node) {
  std::vector<std::string> lines;
  for (const auto& raw : Split(ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    std::string r;
    for (size_t i = 0; i < line.size();) {
      auto starts = [&](std::string_view p) { return line.compare(i, p.size(), p) == 0; };
      if (starts("{dropfile_dir}")) {
        r += "D:\\";
        i += 14;
      } else if (starts("{dropfile}")) {
        r += "D:\\" + dropfile;
        i += 10;
      } else if (starts("{node}")) {
        r += std::to_string(node);
        i += 6;
      } else {
        r += line[i++];
      }
    }
    lines.push_back(std::move(r));
  }
  return Join(lines, "\n");
}

// The serial line takes its connection from an inherited socket, which buildDOSBoxCmd names with
// "-socket 3". Commands run in the order they are appended: mounts first, then the change to C:,
// then the door.
std::string DOSBoxConfig(const std::string& dosbox_dir, const std::string& node_dir,
                         const std::string& launch) {
  std::string c =
      "[dosbox]\nmachine=svga_s3\nmemsize=4\n\n"
      "[cpu]\ncore=auto\ncputype=auto\ncycles=10000\n\n"
      "[serial]\nserial1=nullmodem inhsocket:1 transparent:1\nserial1_fossil=true\n\n"
      "[dos]\nxms=true\nems=true\nver=6.22\n\n"
      "[autoexec]\n";
  c += "MOUNT C " + dosbox_dir + "\n";
  c += "MOUNT D " + node_dir + "\n";
  c += "C:\n";
  if (!launch.empty()) c += launch + "\n";
  // Ends the emulator once the launch commands return; without it DOSBox-X would sit at its prompt
  // and the caller would never get back.
  c += "EXIT\n";
  return c;
}

// door32.sys is written whatever format the door asks for, because nativeArgs expands {dropfile}
// to DOOR32.SYS. A different configured format is written beside it.
Result<Launch> buildNativeCmd(const std::string& node_dir, const Door& door, const Session& s) {
  TRY(writeDropFile(node_dir, "door32.sys", s));
  if (!door.DropFile.empty() && door.DropFile != "door32.sys") {
    TRY(writeDropFile(node_dir, door.DropFile, s));
  }
  if (door.DropFileInDoorDir) {
    TRY(writeDropFile(door.Dir, door.DropFile.empty() ? "door32.sys" : door.DropFile, s));
  }
  auto exe = AbsolutePath(door.Exe);
  if (!exe) return Errorf("doors: resolving %s's executable path: %w", door.Name, exe.error());
  Launch l;
  l.Path = *exe;
  l.Argv.push_back(*exe);
  for (auto& a : nativeArgs(door.Args, node_dir, s.Node, s.RemoteIP)) l.Argv.push_back(a);
  l.Dir = door.Dir;
  return l;
}

// The name writeDropFile returns is what {dropfile} becomes, for example D:\DOOR.SYS. That is the
// copy in the node directory, even when a second one goes into the door's own directory.
Result<Launch> buildDOSBoxCmd(const std::string& node_dir, const Door& door, const Session& s) {
  std::string format = door.DropFile.empty() ? "door.sys" : door.DropFile;
  std::string name = TRY(writeDropFile(node_dir, format, s));
  auto dir = AbsolutePath(door.DOSBoxDir);
  if (!dir) return Errorf("doors: resolving %s's DOSBoxDir: %w", door.Name, dir.error());
  if (door.DropFileInDoorDir) TRY(writeDropFile(*dir, format, s));
  std::string conf_path = PathJoin(node_dir, "dosbox.conf");
  std::string conf =
      DOSBoxConfig(*dir, node_dir, expandLaunchCmd(door.DOSBoxLaunchCmd, name, s.Node));
  if (Error err = WriteFile(conf_path, conf, 0644); err.failed()) {
    return Errorf("doors: writing %s's DOSBox-X config: %w", door.Name, err);
  }
  // The mode given at creation is cut down by the process umask; chmod sets it exactly.
  chmod(conf_path.c_str(), 0644);
  Launch l;
  l.Path = "dosbox-x";
  l.Argv = {"dosbox-x", "-conf", conf_path, "-socket", "3"};
  l.ExtraEnv = {"SDL_VIDEODRIVER=dummy"};
  return l;
}

// Only the last component of rel is matched without regard to case; the directories before it must
// match as written. A directory that doesn't exist counts as success, since there is nothing to
// remove.
Error removeCaseInsensitive(const std::string& base, const std::string& rel) {
  std::string dir = PathJoin(base, PathDir(rel));
  std::string want = PathBase(rel);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::FromErrno(errno, "open " + dir);
  }
  // Names are gathered first and unlinked after the directory is closed, because removing entries
  // during readdir can disturb the listing.
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!EqualFold(name, want)) continue;
    std::string path = PathJoin(dir, name);
    struct stat st;
    // lstat doesn't follow links, so real directories are skipped while a symbolic link to one is
    // removed as a link.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    doomed.push_back(path);
  }
  closedir(d);
  for (const auto& path : doomed) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::FromErrno(errno, "remove " + path);
    }
  }
  return {};
}

// The mutex is held from the check through the deletions to the increment. Otherwise a second
// caller could enter in between and lose a lock file the door had just created.
Result<std::function<void()>> acquire(const Door& door) {
  std::lock_guard lock(activeMu);
  // Indexing creates a zero entry for a new name, which is why the error returns below erase it
  // again.
  if (active[door.Name] == 0) {
    std::string base = door.IsDOSBox() ? door.DOSBoxDir : door.Dir;
    for (const auto& name : door.LockFiles) {
      std::string clean = PathClean(name);
      // The cleaned path is tested, so "a/../../x", which reduces to "../x", is refused as well.
      if (name.empty() || name[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0) {
        if (active[door.Name] == 0) active.erase(door.Name);
        return Errorf("doors: %s: lock file %q must be relative to the door's directory", door.Name,
                      name);
      }
      if (Error err = removeCaseInsensitive(base, clean); err.failed()) {
        if (active[door.Name] == 0) active.erase(door.Name);
        return Errorf("doors: %s: removing lock file %s: %w", door.Name, name, err);
      }
    }
  }
  active[door.Name]++;
  std::string name = door.Name;
  // The name is captured by value, so the action may outlive the Door. It must run exactly once
  // per successful acquire.
  return std::function<void()>([name] {
    std::lock_guard lock(activeMu);
    if (--active[name] <= 0) active.erase(name);
  });
}

int InUse(const std::string& name) {
  std::lock_guard lock(activeMu);
  // find is used because indexing would leave a zero entry behind for each name asked about.
  auto it = active.find(name);
  return it == active.end() ? 0 : it->second;
}

// Takes an address with or without a port. Host names and the all-zero address give an empty
// string, which makes nativeArgs drop its {ip} arguments.
std::string remoteIP(std::string_view addr) {
  std::string host(addr);
  if (auto hp = SplitHostPort(addr)) host = hp->first;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    if (std::all_of(buf, buf + 4, [](unsigned char b) { return b == 0; })) return "";
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    if (std::all_of(buf, buf + 16, [](unsigned char b) { return b == 0; })) return "";
  } else {
    return "";
  }
  // The usual printed form.
  char text[INET6_ADDRSTRLEN];
  // The text has already parsed as one of the two families, and only IPv6 text contains a colon.
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (!inet_ntop(family, buf, text, sizeof text)) return "";
  return text;
}

Error Run(Conn& conn, const Door& door, const Session& s, std::string* leftover,
          std::string_view typed) {
  // 1. Raw mode for doors that speak telnet on the socket themselves.
  bool talks_telnet = !door.IsDOSBox() && !door.Stdio && dynamic_cast<RawModer*>(&conn) != nullptr;
  // Keys meant for a door that never started are the BBS's again, as typed.
  bool started = false;
  // Covers each return before the door runs. Declared first, it fires last; once started is set,
  // the bridge's own leftover is used instead.
  Defer give_back([&] {
    if (started || leftover == nullptr) return;
    leftover->append(s.UTF8 ? ansi::DecodeCP437(typed) : std::string(typed));
  });
  // 2-3.
  TRY(validateDropFile(door));
  // Comes after validation, so a door with bad settings neither touches lock files nor changes the
  // count.
  auto release = TRY(acquire(door));
  Defer released(release);
  // 4. The node directory, removed with everything in it.
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = PathJoin(tmp && *tmp ? tmp : "/tmp", "quorvalis-door-XXXXXX");
  if (!mkdtemp(tmpl.data())) {
    return Errorf("doors: creating scratch node dir: %w", Error::FromErrno(errno, "mkdtemp"));
  }
  std::string node_dir = tmpl;
  // Declared after the release guard, so the directory is gone before the caller is counted out.
  Defer remove_dir([node_dir] { (void)RemoveAll(node_dir); });
  // 6. The program and its files.
  auto launch =
      door.IsDOSBox() ? buildDOSBoxCmd(node_dir, door, s) : buildNativeCmd(node_dir, door, s);
  if (!launch) return launch.error();
  // 5, 7-8. The socket pair, descriptor 3 (and stdio), copiers: the bridge.
  bridge::Options opts;
  opts.Argv = launch->Argv;
  opts.Argv[0] = launch->Path;
  if (!launch->ExtraEnv.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& extra : launch->ExtraEnv) env.push_back(extra);
    opts.Env = std::move(env);
  }
  opts.Dir = launch->Dir;
  opts.Stdio = door.Stdio ? bridge::StdioMode::kConn : bridge::StdioMode::kNull;
  // Must stay equal to the descriptor number in the DOSBox-X arguments.
  opts.ConnFd = 3;
  opts.Stderr = bridge::StderrMode::kCapture;
  opts.Raw = talks_telnet;
  opts.Input = std::string(typed);
  // 9. The door's output path.
  PreambleStripper stripper;
  outputFilter filter(door.Stdio, door.ANSI16);
  FilterChain chain;
  // Order matters: the stripper looks for 0xFF bytes, which the UTF-8 conversion would turn into a
  // no-break space, so conversion is added last. A door that talks Telnet itself keeps its option
  // offers.
  if (!talks_telnet) chain.Add(&stripper);
  if (door.Stdio || door.ANSI16) chain.Add(&filter);
  std::optional<UTF8Output> to_utf8;
  std::optional<UTF8Caller> utf8_caller;
  if (s.UTF8) {
    to_utf8.emplace(talks_telnet);
    chain.Add(&*to_utf8);
    utf8_caller.emplace(conn, talks_telnet);
  }
  opts.Filter = &chain;
  // 10-13.
  auto ran = bridge::Run(utf8_caller ? static_cast<Conn&>(*utf8_caller) : conn, opts);
  started = ran.ok();
  if (!ran) {
    if (Is(ran.error(), bridge::ErrConnect)) {
      return Errorf("doors: creating socketpair: %w", ran.error());
    }
    return Errorf("doors: starting %s: %w", door.Name, ran.error());
  }
  // Bytes already handed on were typed before those still waiting in the wrapper, so they are
  // appended first.
  if (leftover && utf8_caller) {
    // Keys the door never read go back as the caller typed them.
    leftover->append(utf8_caller->AsTyped(ran->Leftover) + utf8_caller->Unread());
  } else if (leftover) {
    leftover->append(ran->Leftover);
  }
  // 14.
  if (ran->Succeeded()) return {};
  if (ran->HungUp && ran->Exited() && ran->ExitCode() == 0) {
    // Ended cleanly while the caller left.
    return {};
  }
  return MakeFailed(ran->ExitCode(), TrimSpace(ran->Stderr));
}

}  // namespace quorvalis::doors
