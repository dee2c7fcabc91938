#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"

namespace quorvalis::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvalis-test-XXXXXX";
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

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  return base + "/apps/" + name + "/" + name;
}

Process::Process(const std::vector<std::string>& argv, const std::string& workdir,
                 const std::string& stderr_path) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) _exit(126);
    int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RepoRoot() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

std::unique_ptr<Process> StartBoard(const TempDir& dir,
                                    const std::function<std::string(int port)>& make_yaml,
                                    int* port, std::string* why) {
  for (int attempt = 0; attempt < 5; attempt++) {
    *port = FreePort();
    if (Error err = WriteFile(dir.Join("bbs.yaml"), make_yaml(*port)); err.failed()) {
      *why = err.Text();
      return nullptr;
    }
    auto board = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("bbs"), "-config", dir.Join("bbs.yaml")}, dir.path(),
        dir.Join("bbs.err"));
    std::string addr = Sprintf("127.0.0.1:%d", *port);
    bool settled = WaitFor([&] {
      if (!board->Running()) return true;
      return Dial(Context().WithTimeout(std::chrono::seconds(1)), addr).ok();
    });
    if (!settled) break;
    if (board->Running()) return board;
  }
  *why = ReadAll(dir.Join("bbs.err"));
  return nullptr;
}

}  // namespace quorvalis::testing
