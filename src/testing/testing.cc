/*
 * Runs real server programs for tests and tells when they are ready. StartListening picks a port
 * with FreePort, launches a Process and polls with WaitFor until the child exits or ListensOn
 * finds the port's socket among the descriptors of the child's process tree, read from /proc. When
 * the child ended because the port was taken, it tries again with another one. Process keeps the
 * exit status from whichever call reaps the child, since the kernel hands it out once. StartBoard
 * adds the configuration file and the bbs command line on top.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/format.h"

namespace quorvalis::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvalis-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its terminating NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { (void)RemoveAll(path_); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before returning so that a server can bind the same number.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int DialTinyWindow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int tiny = 1;  // raised to the system's minimum
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a zero timeout one check.
  return cond();
}

std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("QUORVALIS_BUILD_DIR");
  std::string base = dir ? dir : "build/debug";
  // Processes start in their own working directory: the path must not be relative.
  if (char* real = ::realpath(base.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  for (const char* sub : {"/apps/", "/tools/"}) {
    std::string p = base + sub + name + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  // Nothing executable was found, so the usual place is returned and the later exec fails with
  // status 127.
  return base + "/apps/" + name + "/" + name;
}

Process::Process(const std::vector<std::string>& argv, const std::string& workdir,
                 const std::string& stderr_path) {
  // Made before fork: the child of a process with many threads may not
  // allocate (another thread can hold the allocator's lock for ever there).
  std::vector<char*> args;
  // The pointers borrow argv's strings, which the child still has in its copy of the memory until
  // execv.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Changing directory comes before the open and the exec, so a relative stderr_path or program
    // path is looked up inside workdir. Status 126 marks a failed chdir.
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) _exit(126);
    int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output goes to the same file as standard error, so the log holds both.
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      ::close(fd);
    }
    // With /dev/null as standard input the child reads end of file instead of the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
}

Process::~Process() {
  // Once the child is reaped its pid may belong to another process, so reaped_ guards every kill.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls without blocking, and a timeout leaves the child running, so Wait can be called again. A
// child ended by SIGKILL (9) gives 128 + 9 = 137; later calls return the stored status.
int Process::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  bool done = WaitFor(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return done ? status_ : -1;
}

// Asking may itself reap the child, so the status is stored here too for a later Wait.
bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // A zero state would stay zero for ever; the constant keeps seed 0 and other small seeds clear
  // of it.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);  // xorshift32
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  // Reads to end of file rather than by size, which suits /proc files that report size 0. A file
  // that can't be opened gives "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RegisteredVersion(std::string_view version) {
  constexpr std::string_view kPrefix = "Quorvalis BBS v";
  if (version.substr(0, kPrefix.size()) == kPrefix) version.remove_prefix(kPrefix.size());
  return std::string(version);
}

std::string RepoRoot() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

namespace {

// Inodes of the sockets listening on port, from the kernel's socket tables.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  // A listener bound to an IPv6 address, the wildcard included, appears only in the tcp6 table.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadAll(table));
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port is in hexadecimal: a local field of "0100007F:1F90" means 0x1F90, port 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// pid and every process descended from it.
std::vector<int> ProcessTree(int pid) {
  std::vector<std::pair<int, int>> parents;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      std::string stat = ReadAll(Sprintf("/proc/%s/stat", e->d_name));
      // The last ')' ends comm even when the name holds one itself: after "42 (a) b)" the rest
      // starts with the state and the parent's pid.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      int ppid = 0;
      if (rest >> state >> ppid) parents.emplace_back(std::atoi(e->d_name), ppid);
    }
    ::closedir(proc);
  }
  std::vector<int> tree{pid};
  // tree grows while it is walked, so the children added here have their own children looked up in
  // turn.
  for (size_t i = 0; i < tree.size(); i++) {
    for (const auto& [child, parent] : parents) {
      if (parent == tree[i]) tree.push_back(child);
    }
  }
  return tree;
}

bool HoldsSocket(int pid, const std::set<std::string>& inodes) {
  std::string fd_dir = Sprintf("/proc/%d/fd", pid);
  DIR* dir = ::opendir(fd_dir.c_str());
  // A process that has already gone, or whose descriptors may not be read, counts as holding
  // nothing.
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char target[256];
    std::string link = fd_dir + "/" + e->d_name;
    // readlink adds no NUL, so the length n bounds the text. It fails for "." and "..", which are
    // not links, and they are skipped.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (t.substr(0, 8) == "socket:[" && t.back() == ']' &&
        inodes.count(std::string(t.substr(8, t.size() - 9))) > 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool ListensOn(int pid, int port) {
  // Matching by inode ties the port to this process tree, where a mere connection test could reach
  // another program's listener.
  std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  for (int p : ProcessTree(pid)) {
    if (HoldsSocket(p, inodes)) return true;
  }
  return false;
}

std::unique_ptr<Process> StartListening(
    const std::function<std::unique_ptr<Process>(int port)>& start, const std::string& log_path,
    int* port, std::string* why) {
  for (int attempt = 0; attempt < 10; attempt++) {
    *port = FreePort();
    std::unique_ptr<Process> proc = start(*port);
    if (!proc) {
      // start may have given its own reason, as StartBoard's does when the file can't be written;
      // that one is kept.
      if (why->empty()) *why = "the server could not be started";
      return nullptr;
    }
    // A slow start under load is no reason to give up early.
    bool settled = WaitFor([&] { return !proc->Running() || ListensOn(proc->pid(), *port); },
                           std::chrono::seconds(60));
    // settled is true for an exit as well as for listening, so whether the child still runs
    // decides which it was.
    if (proc->Running()) {
      if (settled) return proc;
      *why = Sprintf("not listening on port %d after 60s:\n%s", *port, ReadAll(log_path));
      return nullptr;
    }
    std::string log = ReadAll(log_path);
    // Lower-cased because the system's own text begins with a capital: "Address already in use".
    std::string lower = log;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("address already in use") == std::string::npos) {
      *why = Sprintf("ended before listening on port %d:\n%s", *port, log);
      return nullptr;
    }
  }
  *why = "every port tried was taken by the time the server bound it:\n" + ReadAll(log_path);
  return nullptr;
}

std::unique_ptr<Process> StartBoard(const TempDir& dir,
                                    const std::function<std::string(int port)>& make_yaml,
                                    int* port, std::string* why) {
  return StartListening(
      [&](int p) -> std::unique_ptr<Process> {
        // The port is part of the configuration, so the file is written anew for each attempt.
        if (Error err = WriteFile(dir.Join("bbs.yaml"), make_yaml(p)); err.failed()) {
          *why = err.Text();
          return nullptr;
        }
        return std::make_unique<Process>(
            std::vector<std::string>{BinaryPath("bbs"), "-config", dir.Join("bbs.yaml")},
            dir.path(), dir.Join("bbs.err"));
      },
      dir.Join("bbs.err"), port, why);
}

}  // namespace quorvalis::testing
