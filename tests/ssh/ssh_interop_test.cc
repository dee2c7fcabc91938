// The SSH server against OpenSSH's client: logins, terminal parameters,
// exec, refused forwarding, several channels on one connection, many
// callers at once, and clients that vanish or never finish the handshake.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "hostkey/hostkey.h"
#include "ssh/ssh.h"
#include "testing/testing.h"

extern char** environ;

namespace quorvalis::ssh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kTimeout = 30s;

// A client program with its input and output in our hands: through pipes
// (output and errors merged), or through a pseudo-terminal of a given size.
struct ClientOptions {
  bool pty = false;
  unsigned short cols = 0;
  unsigned short rows = 0;
  std::vector<std::string> env;  // NAME=value entries added to ours
};

class Client {
 public:
  explicit Client(const std::vector<std::string>& argv, ClientOptions opt = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (const auto& o : opt.env) {
        if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) overridden = true;
      }
      if (!overridden) env_text.push_back(entry);
    }
    for (const auto& o : opt.env) env_text.push_back(o);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (opt.pty) {
      winsize ws{};
      ws.ws_col = opt.cols;
      ws.ws_row = opt.rows;
      if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty");
    } else if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
      throw std::runtime_error("pipe");
    }
    // Built before fork: the child of a process with many threads may not
    // allocate (another thread can hold the allocator's lock for ever there).
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (opt.pty) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
      } else {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(out_pipe[1], 2);
      }
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (opt.pty) {
      ::close(slave);
      in_fd_ = master;
      out_fd_ = master;
    } else {
      ::close(in_pipe[0]);
      ::close(out_pipe[1]);
      in_fd_ = in_pipe[1];
      out_fd_ = out_pipe[0];
    }
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  }

  ~Client() {
    Kill();
    if (in_fd_ >= 0 && in_fd_ != out_fd_) ::close(in_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads until the output after the previous match holds text.
  bool Expect(std::string_view text, std::chrono::milliseconds timeout = kTimeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t at = out_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !Pull(static_cast<int>(left.count()))) return false;
    }
  }

  // Reads until exactly n bytes (more than marked so far) have come.
  bool ReadBytes(size_t n, std::chrono::milliseconds timeout = kTimeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (out_.size() - mark_ < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !Pull(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(in_fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // a pty shares the non-blocking output side
          pollfd p{in_fd_, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void CloseInput() {
    if (in_fd_ != out_fd_ && in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
  }

  void Resize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(out_fd_, TIOCSWINSZ, &ws);
  }

  // Waits for the exit, reading output meanwhile; the status, 128+signal,
  // or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = kTimeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      Pull(20);
    }
    return status_;
  }

  void Kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = 128 + SIGKILL;
    }
  }

  const std::string& Output() const { return out_; }
  int pid() const { return pid_; }
  // Output after the last match.
  std::string Rest() const { return out_.substr(mark_); }
  void Skip(size_t n) { mark_ += n; }

 private:
  // Waits up to timeout_ms for output; false once there is no more to come.
  bool Pull(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // EOF (or EIO on a pty whose child is gone): wait out the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
    return !reaped_ && n < 0 ? true : false;
  }

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  size_t mark_ = 0;
};

// An OpenSSH command line for a login as user with password over sshpass.
std::vector<std::string> SshCommand(int port, const std::string& user, const std::string& password,
                                    const std::vector<std::string>& options,
                                    const std::vector<std::string>& command = {},
                                    const std::string& log_level = "ERROR") {
  std::vector<std::string> argv = {"sshpass", "-p",
                                   password,  "ssh",
                                   "-o",      "StrictHostKeyChecking=no",
                                   "-o",      "UserKnownHostsFile=/dev/null",
                                   "-o",      "LogLevel=" + log_level,
                                   "-e",      "none",
                                   "-p",      std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(user + "@127.0.0.1");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The caller-session stand-in: greets with what the transport reports, then
// echoes typed bytes. "q" ends the visit, "w" reports terminal type and
// window size, "t" waits for input with a short read deadline, "f" floods
// output until writing fails.
class Board {
 public:
  void operator()(Session& s) {
    started++;
    {
      std::lock_guard lock(mu);
      remotes.push_back(s.RemoteAddr());
    }
    auto [w, h] = s.WindowSize();
    if (!s.Write(Sprintf("hello from the board\r\nterm=%s size=%dx%d proto=%s\r\n", s.TermType(), w,
                         h, s.Protocol()))
             .ok()) {
      return;
    }
    char buf[256];
    for (;;) {
      Result<size_t> n = s.Read(buf);
      if (!n.ok()) {
        std::lock_guard lock(mu);
        read_errors.push_back(n.error().Text());
        return;
      }
      for (size_t i = 0; i < *n; ++i) {
        switch (buf[i]) {
          case 'q':
            (void)s.Write("bye\r\n");
            return;
          case 'w': {
            auto [cw, ch] = s.WindowSize();
            (void)s.Write(Sprintf("now term=%s size=%dx%d\r\n", s.TermType(), cw, ch));
            break;
          }
          case 't': {
            s.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
            char one[1];
            Result<size_t> r = s.Read(one);
            s.SetReadDeadline(std::nullopt);
            (void)s.Write(!r.ok() && Is(r.error(), ErrTimeout) ? "timed out\r\n"
                                                               : "no timeout\r\n");
            break;
          }
          case 'f': {
            flooding++;
            std::string chunk(16384, 'x');
            while (s.Write(chunk).ok()) {
            }
            return;
          }
          default:
            if (!s.Write(std::string_view(&buf[i], 1)).ok()) return;
        }
      }
    }
  }

  std::atomic<int> started{0};
  std::atomic<int> flooding{0};
  std::mutex mu;
  std::vector<std::string> remotes;
  std::vector<std::string> read_errors;
};

// A server on a free loopback port, serving on its own thread.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<const hostkey::Signer> key, Server::HandlerFunc handler,
                std::chrono::milliseconds handshake_timeout = handshakeTimeout,
                ConnServerOptions options = {},
                std::shared_ptr<const hostkey::Signer> second_key = nullptr)
      : server_("127.0.0.1:0", std::move(key), std::move(handler), std::move(options)) {
    server_.SetHandshakeTimeout(handshake_timeout);
    if (second_key) server_.AddHostKey(std::move(second_key));
    thread_ = std::jthread([this] {
      result_ = server_.ListenAndServe();
      ended_ = true;
    });
    // A failed listen ends ListenAndServe: report it rather than wait on.
    if (!testing::WaitFor([&] { return !server_.ListeningAddr().empty() || ended_; })) {
      ADD_FAILURE() << "the server is not listening";
      return;
    }
    if (ended_) {
      ADD_FAILURE() << "the server ended: " << result_.Text();
      return;
    }
    std::string addr = server_.ListeningAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~RunningServer() {
    server_.Shutdown();
    thread_.join();
  }
  Server& server() { return server_; }
  int port() const { return port_; }

  // Every connection thread and handler has finished.
  bool Idle(std::chrono::milliseconds timeout = kTimeout) {
    return testing::WaitFor(
        [&] { return server_.ActiveSessions() == 0 && server_.ActiveConnections() == 0; }, timeout);
  }

 private:
  Server server_;
  Error result_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
  int port_ = 0;
};

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = hostkey::LoadOrCreate(tmp_.Join("data/ssh_host_key"));
    ASSERT_TRUE(key.ok()) << key.error().Text();
    key_ = *key;
  }
  std::function<void(Session&)> BoardHandler() {
    return [this](Session& s) { board_(s); };
  }

  testing::TempDir tmp_;
  std::shared_ptr<const hostkey::Signer> key_;
  Board board_;
};

TEST_F(SshTest, AnyUserAndPasswordGetTheSessionWithPtyTerminalType) {
  RunningServer srv(key_, BoardHandler());
  struct Case {
    std::string user, password;
  } cases[] = {{"sysop", "secret"}, {"nobody", "x"}, {"guest", "pass word with spaces"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // A pty request from a client without a terminal of its own: the type
    // comes from TERM; its size of 0 by 0 shows as the 80 by 24 default.
    Client client(SshCommand(srv.port(), c.user, c.password, {"-tt"}),
                  {.env = {"TERM=xterm-256color"}});
    ASSERT_TRUE(client.Expect("hello from the board\r\n")) << client.Output();
    ASSERT_TRUE(client.Expect("term=xterm-256color size=80x24 proto=ssh\r\n")) << client.Output();
    client.Send("abc");
    ASSERT_TRUE(client.Expect("abc")) << client.Output();
    client.Send("q");
    ASSERT_TRUE(client.Expect("bye\r\n")) << client.Output();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }
  EXPECT_TRUE(srv.Idle());
  EXPECT_EQ(board_.started, 3);
  std::lock_guard lock(board_.mu);
  for (const auto& r : board_.remotes) EXPECT_THAT(r, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(SshTest, ShellWithoutPtyAndExecOfAnyCommandStartTheSameSession) {
  RunningServer srv(key_, BoardHandler());
  struct Case {
    std::string name;
    std::vector<std::string> options, command;
  } cases[] = {
      {"shell without pty", {"-T"}, {}},
      {"exec without pty", {"-T"}, {"rm", "-rf", "/"}},
      {"exec with pty", {"-tt"}, {"menu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(SshCommand(srv.port(), "caller", "pw", c.options, c.command),
                  {.env = {"TERM=vt100"}});
    ASSERT_TRUE(client.Expect("hello from the board\r\n")) << client.Output();
    std::string want = c.options[0] == "-T" ? "term=unknown size=80x24" : "term=vt100 size=80x24";
    ASSERT_TRUE(client.Expect(want)) << client.Output();
    client.Send("xq");
    ASSERT_TRUE(client.Expect("xbye\r\n")) << client.Output();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }
  EXPECT_EQ(board_.started, 3);
  EXPECT_TRUE(srv.Idle());
}

TEST_F(SshTest, TerminalSizeFromPtyRequestAndLaterWindowChange) {
  RunningServer srv(key_, BoardHandler());
  Client client(SshCommand(srv.port(), "caller", "pw", {}),
                {.pty = true, .cols = 120, .rows = 40, .env = {"TERM=xterm-256color"}});
  ASSERT_TRUE(client.Expect("term=xterm-256color size=120x40 proto=ssh")) << client.Output();
  client.Resize(100, 30);
  // The resize reaches the server as a window-change request some time
  // after the signal; ask until it shows.
  bool changed = testing::WaitFor(
      [&] {
        client.Send("w");
        return client.Expect("now term=", 2s) && client.Expect("\r\n", 2s) &&
               client.Output().find("now term=xterm-256color size=100x30") != std::string::npos;
      },
      kTimeout);
  EXPECT_TRUE(changed) << client.Output();
  client.Send("q");
  ASSERT_TRUE(client.Expect("bye")) << client.Output();
  EXPECT_EQ(client.Wait(), 0) << client.Output();
}

TEST_F(SshTest, ReadDeadlinePassesWithoutInput) {
  RunningServer srv(key_, BoardHandler());
  Client client(SshCommand(srv.port(), "caller", "pw", {"-T"}));
  ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
  client.Send("t");
  ASSERT_TRUE(client.Expect("timed out\r\n")) << client.Output();
  client.Send("q");
  EXPECT_EQ(client.Wait(), 0) << client.Output();
}

TEST_F(SshTest, ChannelIsBinaryCleanAndFlowControlledBothWays) {
  // Several megabytes, more than either side's channel window, every byte
  // value included (0xFF, CR, LF, NUL pass unchanged).
  RunningServer srv(key_, [](Session& s) {
    char buf[8192];
    for (;;) {
      Result<size_t> n = s.Read(buf);
      if (!n.ok() || !s.Write(std::string_view(buf, *n)).ok()) return;
    }
  });
  std::string data(5 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng() & 0xFF);
  Client client(SshCommand(srv.port(), "caller", "pw", {"-T"}, {"echo"}));
  std::jthread writer([&] {
    client.Send(data);
    client.CloseInput();
  });
  ASSERT_TRUE(client.ReadBytes(data.size(), 60s)) << client.Output().size();
  EXPECT_TRUE(client.Output() == data) << "echoed bytes differ";
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_TRUE(srv.Idle());
}

TEST_F(SshTest, OutputRunsOnlyAShortWayAheadOfASteadyReader) {
  // OpenSSH's client tops its 2 MB window up after every ~96 kB its reader
  // takes; the server then keeps output about half a megabyte ahead of that
  // instead of filling the window, so a slow reader does not pile megabytes
  // up in the client. Behind a reader slower than the server, the backlog
  // (written by the handler, not yet read here) is what the board queues
  // plus what it keeps in flight: paced, under 1 MB; filling the window,
  // over 2 MB.
  std::atomic<size_t> written{0};
  RunningServer srv(key_, [&](Session& s) {
    std::string chunk(16384, 'x');
    while (s.Write(chunk).ok()) written += chunk.size();
  });
  Client client(SshCommand(srv.port(), "caller", "pw", {"-T"}));
  constexpr size_t kMiB = 1024 * 1024;
  std::vector<size_t> backlog;
  while (client.Output().size() < 7 * kMiB) {
    ASSERT_TRUE(client.ReadBytes(32 * 1024)) << client.Output().size();
    client.Skip(client.Rest().size());
    // The first window goes out whole, before the client has adjusted it.
    if (client.Output().size() > 3 * kMiB) backlog.push_back(written - client.Output().size());
    std::this_thread::sleep_for(10ms);
  }
  std::sort(backlog.begin(), backlog.end());
  size_t median = backlog[backlog.size() / 2];
  EXPECT_LT(median, 3 * kMiB / 2) << "max " << backlog.back();
  client.Kill();
  EXPECT_TRUE(srv.Idle());
}

TEST_F(SshTest, InputBeyondTheSessionBufferIsDeliveredWhenRead) {
  // The handler reads nothing until a window change, which the server sees
  // only after all the data sent before it: so the data piles up beyond what
  // the session buffers, and must still all arrive once read.
  constexpr size_t kSize = 300000;
  RunningServer srv(key_, [&](Session& s) {
    (void)s.Write("ready\r\n");
    // Without the window change nothing piled up: the test would prove nothing.
    if (!testing::WaitFor([&] { return s.WindowSize() == std::pair{100, 30}; }, kTimeout)) {
      (void)s.Write("no window change\r\n");
      return;
    }
    size_t got = 0;
    char buf[4096];
    while (got < kSize) {
      s.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      Result<size_t> n = s.Read(buf);
      if (!n.ok()) break;
      got += *n;
    }
    (void)s.Write(Sprintf("got %d\r\n", got));
  });
  Client client(SshCommand(srv.port(), "caller", "pw", {"-tt"}),
                {.pty = true, .cols = 80, .rows = 24, .env = {}});
  ASSERT_TRUE(client.Expect("ready")) << client.Output();
  std::string data(kSize, ' ');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>('a' + i % 26);
  client.Send(data);
  client.Resize(100, 30);
  EXPECT_TRUE(client.Expect(Sprintf("got %d\r\n", kSize))) << client.Rest();
  EXPECT_EQ(client.Wait(), 0);
}

TEST_F(SshTest, HostKeyIsStableAcrossStartsAndMatchesTheKeyFile) {
  std::string path = tmp_.Join("data/ssh_host_key");
  std::string known = tmp_.Join("known_hosts");
  std::string fingerprint = key_->Fingerprint();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto key = hostkey::LoadOrCreate(path);
    ASSERT_TRUE(key.ok()) << key.error().Text();
    RunningServer srv(*key, BoardHandler());
    // First start: learn the key; second start: insist on the learnt key.
    std::vector<std::string> argv = {
        "sshpass",
        "-p",
        "pw",
        "ssh",
        "-v",
        "-o",
        start == 0 ? "StrictHostKeyChecking=accept-new" : "StrictHostKeyChecking=yes",
        "-o",
        "UserKnownHostsFile=" + known,
        "-o",
        "HostKeyAlias=quorvalis-test",
        "-T",
        "-p",
        std::to_string(srv.port()),
        "caller@127.0.0.1"};
    Client client(argv);
    ASSERT_TRUE(client.Expect("Server host key: ssh-ed25519 " + fingerprint)) << client.Output();
    ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
    client.Send("q");
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }
}

// Beside the Ed25519 key an RSA key is offered: a client that takes only
// rsa-sha2-512 gets in with it, others keep the Ed25519 key, and both stay
// the same across starts.
TEST_F(SshTest, RSAKeyServesClientsWithoutEd25519AndBothKeysStayAcrossStarts) {
  const std::string rsa_path = tmp_.Join("data/ssh_host_key_rsa");
  std::string known = tmp_.Join("known_hosts");
  std::string rsa_fingerprint;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto ed = hostkey::LoadOrCreate(tmp_.Join("data/ssh_host_key"));
    auto rsa = hostkey::LoadOrCreate(rsa_path, hostkey::KeyType::kRSA);
    ASSERT_TRUE(ed.ok() && rsa.ok());
    EXPECT_EQ((*ed)->Fingerprint(), key_->Fingerprint());
    if (start == 0) rsa_fingerprint = (*rsa)->Fingerprint();
    EXPECT_EQ((*rsa)->Fingerprint(), rsa_fingerprint);
    RunningServer srv(*ed, BoardHandler(), handshakeTimeout, {}, *rsa);
    struct Case {
      std::string algorithms;
      std::string shown;
    };
    for (const Case& c : {Case{"rsa-sha2-512", "ssh-rsa " + rsa_fingerprint},
                          Case{"", "ssh-ed25519 " + key_->Fingerprint()}}) {
      std::vector<std::string> argv = {
          "sshpass",
          "-p",
          "pw",
          "ssh",
          "-v",
          "-o",
          start == 0 ? "StrictHostKeyChecking=accept-new" : "StrictHostKeyChecking=yes",
          "-o",
          // One file per case: a client prefers the type of key it knows.
          "UserKnownHostsFile=" + known + c.algorithms,
          "-o",
          "HostKeyAlias=quorvalis-test"};
      if (!c.algorithms.empty()) {
        argv.insert(argv.end(), {"-o", "HostKeyAlgorithms=" + c.algorithms});
      }
      argv.insert(argv.end(), {"-T", "-p", std::to_string(srv.port()), "caller@127.0.0.1"});
      Client client(argv);
      ASSERT_TRUE(client.Expect("Server host key: " + c.shown)) << client.Output();
      ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
      client.Send("q");
      EXPECT_EQ(client.Wait(), 0) << client.Output();
    }
  }
}

TEST_F(SshTest, PortForwardingAndOtherChannelTypesAreRefused) {
  RunningServer srv(key_, BoardHandler());
  {
    // A direct TCP forwarding channel (stdio forwarding).
    Client client(SshCommand(srv.port(), "caller", "pw", {"-W", "127.0.0.1:22"}, {}, "INFO"));
    EXPECT_EQ(client.Wait(), 255) << client.Output();
    // libssh refuses with its standard reason and no text.
    EXPECT_THAT(client.Output(), HasSubstr("open failed: administratively prohibited"));
  }
  {
    // A remote forwarding (global request).
    Client client(SshCommand(srv.port(), "caller", "pw",
                             {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:22"}));
    EXPECT_EQ(client.Wait(), 255) << client.Output();
    EXPECT_THAT(client.Output(), HasSubstr("remote port forwarding failed")) << client.Output();
  }
  {
    // A local forward over an otherwise normal session: the session works,
    // the forwarded connection is refused.
    int fwd_port = testing::FreePort();
    Client client(SshCommand(srv.port(), "caller", "pw",
                             {"-T", "-L", Sprintf("127.0.0.1:%d:127.0.0.1:22", fwd_port)}, {},
                             "INFO"));
    ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
    // Only the client's own forward listener counts, never a stranger on the port.
    ASSERT_TRUE(testing::WaitFor([&] { return testing::ListensOn(client.pid(), fwd_port); }))
        << client.Output();
    auto tcp = Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", fwd_port));
    ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
    char buf[16];
    auto n = (*tcp)->Read(buf);
    EXPECT_FALSE(n.ok());  // the client closes it when the channel is refused
    EXPECT_TRUE(client.Expect("open failed")) << client.Output();
    client.Send("q");
    EXPECT_EQ(client.Wait(), 0) << client.Output();
  }
  EXPECT_EQ(board_.started, 1);
  {
    // A subsystem (here sftp) is refused like any request but shell and exec.
    Client client(SshCommand(srv.port(), "caller", "pw", {"-s"}, {"sftp"}));
    EXPECT_EQ(client.Wait(), 255) << client.Output();
    EXPECT_THAT(client.Output(), HasSubstr("subsystem request failed"));
  }
  EXPECT_TRUE(srv.Idle());
}

TEST_F(SshTest, SeveralSessionChannelsOnOneConnectionAreIndependentVisits) {
  RunningServer srv(key_, BoardHandler());
  std::string control = tmp_.Join("ctl");
  Client first(SshCommand(srv.port(), "caller", "pw",
                          {"-tt", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control}));
  ASSERT_TRUE(first.Expect("hello from the board")) << first.Output();
  // The second client rides on the first one's connection.
  Client second({"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=" + control, "-o",
                 "LogLevel=ERROR", "-e", "none", "-tt", "-p", std::to_string(srv.port()),
                 "caller@127.0.0.1"});
  ASSERT_TRUE(second.Expect("hello from the board")) << second.Output();
  ASSERT_TRUE(testing::WaitFor([&] { return srv.server().ActiveSessions() == 2; }));
  EXPECT_EQ(srv.server().ActiveConnections(), 1);

  second.Send("zz");
  ASSERT_TRUE(second.Expect("zz")) << second.Output();
  first.Send("1");
  ASSERT_TRUE(first.Expect("1")) << first.Output();
  second.Send("q");
  ASSERT_TRUE(second.Expect("bye")) << second.Output();
  EXPECT_EQ(second.Wait(), 0) << second.Output();
  // The first visit goes on after the second ended.
  first.Send("3");
  ASSERT_TRUE(first.Expect("3")) << first.Output();
  EXPECT_THAT(first.Output(), ::testing::Not(HasSubstr("zz")));
  first.Send("q");
  ASSERT_TRUE(first.Expect("bye")) << first.Output();
  EXPECT_EQ(first.Wait(), 0) << first.Output();
  EXPECT_TRUE(srv.Idle());
  std::lock_guard lock(board_.mu);
  ASSERT_EQ(board_.remotes.size(), 2u);
  EXPECT_EQ(board_.remotes[0], board_.remotes[1]);  // one TCP connection
}

TEST_F(SshTest, ManyCallersAtOnceWhileOneStopsReading) {
  // The slow caller is to stay stuck for as long as the others take.
  ConnServerOptions options;
  options.write_timeout = [] { return std::chrono::milliseconds(1h); };
  RunningServer srv(key_, BoardHandler(), handshakeTimeout, std::move(options));
  // The slow caller asks for endless output and never reads it.
  Client slow(SshCommand(srv.port(), "slow", "pw", {"-T"}));
  ASSERT_TRUE(slow.Expect("hello from the board")) << slow.Output();
  slow.Send("f");
  ASSERT_TRUE(testing::WaitFor([&] { return board_.flooding == 1; }));

  constexpr int kCallers = 50;
  std::vector<std::unique_ptr<Client>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(
        std::make_unique<Client>(SshCommand(srv.port(), Sprintf("caller%d", i), "pw", {"-T"})));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    Client& c = *callers[i];
    ASSERT_TRUE(c.Expect("hello from the board", 180s)) << c.Output();
    c.Send(Sprintf("<%d>", i));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    Client& c = *callers[i];
    ASSERT_TRUE(c.Expect(Sprintf("<%d>", i))) << c.Output();
    c.Send("q");
    ASSERT_TRUE(c.Expect("bye")) << c.Output();
    EXPECT_EQ(c.Wait(), 0) << c.Output();
  }
  // The slow caller's handler is still stuck writing; hanging up frees it.
  EXPECT_EQ(srv.server().ActiveSessions(), 1);
  slow.Kill();
  EXPECT_TRUE(srv.Idle());
}

TEST_F(SshTest, CallerVanishingMidSessionLeavesNothingBehind) {
  RunningServer srv(key_, BoardHandler());
  Client client(SshCommand(srv.port(), "caller", "pw", {"-tt"}));
  ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
  ASSERT_EQ(srv.server().ActiveSessions(), 1);
  client.Kill();  // no channel close, no disconnect message
  EXPECT_TRUE(srv.Idle());
  std::lock_guard lock(board_.mu);
  ASSERT_EQ(board_.read_errors.size(), 1u);
  EXPECT_EQ(board_.read_errors[0], "EOF");
}

TEST_F(SshTest, UnfinishedHandshakesAreDropped) {
  RunningServer srv(key_, BoardHandler(), 3s);
  // Connects and says nothing.
  auto silent = Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", srv.port()));
  ASSERT_TRUE(silent.ok());
  // Sends its identification and stops there.
  auto banner_only = Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", srv.port()));
  ASSERT_TRUE(banner_only.ok());
  ASSERT_TRUE((*banner_only)->Write("SSH-2.0-stalled\r\n").ok());
  // Logs in but never opens a session channel.
  Client no_channel(SshCommand(srv.port(), "caller", "pw", {"-N"}));
  ASSERT_TRUE(testing::WaitFor([&] { return srv.server().ActiveConnections() == 3; }));
  EXPECT_TRUE(srv.Idle());
  EXPECT_EQ(no_channel.Wait(), 255) << no_channel.Output();
  char buf[256];
  (*silent)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {  // the server's identification, then the hang-up
    auto n = (*silent)->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      break;
    }
  }
  EXPECT_EQ(board_.started, 0);
}

TEST_F(SshTest, ShutdownEndsRunningSessionsAndPendingHandshakes) {
  auto srv = std::make_unique<RunningServer>(key_, BoardHandler());
  Client client(SshCommand(srv->port(), "caller", "pw", {"-T"}));
  ASSERT_TRUE(client.Expect("hello from the board")) << client.Output();
  // Held in the key exchange, whose own limit is minutes away.
  auto silent = Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", srv->port()));
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(testing::WaitFor([&] { return srv->server().ActiveConnections() == 2; }));

  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    srv->server().Shutdown();
    returned = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return returned.load(); }, kTimeout));
  stopper.join();
  EXPECT_EQ(srv->server().ActiveSessions(), 0);
  EXPECT_EQ(srv->server().ActiveConnections(), 0);
  EXPECT_NE(client.Wait(), -1);
  srv.reset();
}

// A hang-up from the server's side (its Shutdown, as at a board's stop) lets
// what a visit wrote just before reach the client first: the output is
// queued, and the connection's loop has not sent it yet when the stop comes.
TEST_F(SshTest, ShutdownSendsWhatWasWrittenJustBefore) {
  std::atomic<Session*> visiting{nullptr};
  auto srv = std::make_unique<RunningServer>(key_, [&](Session& s) {
    (void)s.Write("ready\r\n");
    visiting = &s;
    char buf[64];
    while (s.Read(buf).ok()) {
    }
  });
  Client client(SshCommand(srv->port(), "caller", "pw", {"-T"}));
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.Output();
  ASSERT_TRUE(testing::WaitFor([&] { return visiting.load() != nullptr; }));
  // Several turns of the loop's worth, then the line.
  ASSERT_TRUE(visiting.load()->Write(std::string(200000, '.') + "last words\r\n").ok());
  // The client is read meanwhile, as a caller's terminal reads.
  std::jthread stopper([&] { srv->server().Shutdown(); });
  EXPECT_TRUE(client.Expect("last words\r\n")) << client.Output().size() << " bytes came";
  EXPECT_NE(client.Wait(), -1);
  stopper.join();
  srv.reset();
}

// An in-process client that logs in and opens a session channel but never
// asks for a shell or a command.
class ParkedChannel {
 public:
  explicit ParkedChannel(int port) : session_(ssh_new()) {
    bool no_config = false;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, "parker");
    if (ssh_connect(session_) != SSH_OK) return;
    connected_ = true;
    if (ssh_userauth_password(session_, nullptr, "pw") != SSH_AUTH_SUCCESS) return;
    channel_ = ssh_channel_new(session_);
    opened_ = channel_ != nullptr && ssh_channel_open_session(channel_) == SSH_OK;
  }
  ~ParkedChannel() {
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  ParkedChannel(const ParkedChannel&) = delete;
  ParkedChannel& operator=(const ParkedChannel&) = delete;
  bool connected() const { return connected_; }
  bool opened() const { return opened_; }

 private:
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
  bool opened_ = false;
};

// An in-process client that asks for a shell and then never reads, over a
// socket whose receive buffer is as small as the system allows.
class NonReader {
 public:
  explicit NonReader(int port) : fd_(testing::DialTinyWindow(port)), session_(ssh_new()) {
    if (fd_ < 0) return;
    bool no_config = false;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_USER, "stalled");
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);  // libssh closes it
    if (ssh_connect(session_) != SSH_OK) return;
    if (ssh_userauth_password(session_, nullptr, "pw") != SSH_AUTH_SUCCESS) return;
    channel_ = ssh_channel_new(session_);
    shell_ = channel_ != nullptr && ssh_channel_open_session(channel_) == SSH_OK &&
             ssh_channel_request_shell(channel_) == SSH_OK;
  }
  ~NonReader() {
    // Whatever the server did, the goodbye below must not wait on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;
  bool shell() const { return shell_; }

 private:
  int fd_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  bool shell_ = false;
};

TEST_F(SshTest, CallerWhoStopsReadingIsHungUp) {
  // Output goes out from one thread while another waits for input: once
  // the client's window and the session's queue are full and nothing more
  // is taken, the write fails, the read ends, the connection is dropped.
  ConnServerOptions options;
  options.write_timeout = [] { return std::chrono::milliseconds(500); };
  std::atomic<bool> write_timed_out{false};
  std::atomic<bool> read_ended{false};
  RunningServer srv(
      key_,
      [&](Session& s) {
        std::jthread reader([&] {
          char buf[64];
          while (s.Read(buf).ok()) {
          }
          read_ended = true;
        });
        const std::string screen(64 * 1024, 'x');
        Result<size_t> n = s.Write(screen);
        while (n.ok()) n = s.Write(screen);
        write_timed_out = Is(n.error(), ErrTimeout);
      },
      handshakeTimeout, std::move(options));
  NonReader client(srv.port());
  ASSERT_TRUE(client.shell());
  EXPECT_TRUE(testing::WaitFor([&] { return write_timed_out && read_ended; }, kTimeout));
  EXPECT_TRUE(srv.Idle());
}

int ThreadsOfThisProcess() {
  std::string status = testing::ReadAll("/proc/self/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

TEST_F(SshTest, SessionChannelsThatNeverAskForAShellAreClosed) {
  Server server("127.0.0.1:0", key_, BoardHandler());
  server.SetStartTimeout(3s);
  std::jthread serving([&] { (void)server.ListenAndServe(); });
  ASSERT_TRUE(testing::WaitFor([&] { return !server.ListeningAddr().empty(); }));
  const std::string addr = server.ListeningAddr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const int base = ThreadsOfThisProcess();

  constexpr int kClients = 200;
  std::vector<std::unique_ptr<ParkedChannel>> clients;
  int opened = 0;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<ParkedChannel>(port));
    opened += clients.back()->opened() ? 1 : 0;
  }
  EXPECT_EQ(opened, kClients);
  // Each connection is dropped once its start time is over, its thread gone
  // with it, while the clients still hold their ends open.
  EXPECT_TRUE(testing::WaitFor([&] { return server.ActiveConnections() == 0; }, kTimeout))
      << server.ActiveConnections();
  EXPECT_TRUE(testing::WaitFor([&] { return ThreadsOfThisProcess() <= base; }, kTimeout))
      << ThreadsOfThisProcess() << " threads, " << base << " before";
  EXPECT_EQ(board_.started, 0);
  clients.clear();
  server.Shutdown();
}

// A client turned away because the server is full reads why as the
// disconnect message, before any key exchange.
TEST_F(SshTest, ClientPastTheCapReadsTheBusyLineAsDisconnectMessage) {
  ConnServerOptions options;
  options.max_connections = 1;
  options.refusal_notice = [](Refusal why) { return RefusalNotice(RefusalLine(why)); };
  RunningServer srv(key_, BoardHandler(), handshakeTimeout, options);
  ParkedChannel first(srv.port());
  ASSERT_TRUE(first.opened());
  Client client({"sshpass", "-p", "pw", "ssh", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-T", "-p", std::to_string(srv.port()),
                 "caller@127.0.0.1"});
  EXPECT_TRUE(client.Expect("All nodes are busy. Please try again in a few minutes."))
      << client.Output();
  EXPECT_NE(client.Wait(), 0);
}

TEST_F(SshTest, PerAddressLimitAppliesToConnections) {
  ConnServerOptions options;
  options.max_per_address = [] { return 2; };
  std::atomic<int> refused{0};
  options.refused = [&](const std::string&, Refusal why) {
    if (why == Refusal::kAddressFull) refused++;
  };
  Server server("127.0.0.1:0", key_, BoardHandler(), options);
  std::jthread serving([&] { (void)server.ListenAndServe(); });
  ASSERT_TRUE(testing::WaitFor([&] { return !server.ListeningAddr().empty(); }));
  const std::string addr = server.ListeningAddr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  ParkedChannel first(port);
  ParkedChannel second(port);
  EXPECT_TRUE(first.opened() && second.opened());
  // The third is hung up before its key exchange: no thread, no handshake.
  ParkedChannel third(port);
  EXPECT_FALSE(third.connected());
  EXPECT_TRUE(testing::WaitFor([&] { return refused.load() == 1; }));
  EXPECT_EQ(server.ActiveConnections(), 2);
  server.Shutdown();
}

TEST(SshServer, ListenAndAcceptErrors) {
  testing::TempDir tmp;
  auto key = hostkey::LoadOrCreate(tmp.Join("key"));
  ASSERT_TRUE(key.ok());
  auto busy = Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string addr = (*busy)->Addr();
  Server taken(addr, *key, [](Session&) {});
  Error err = taken.ListenAndServe();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("ssh: listen " + addr + ": ")) << err.Text();

  Server closing("127.0.0.1:0", *key, [](Session&) {});
  std::jthread t([&] { err = closing.ListenAndServe(); });
  ASSERT_TRUE(testing::WaitFor([&] { return !closing.ListeningAddr().empty(); }));
  closing.Close();
  t.join();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("ssh: accept: ")) << err.Text();
}

}  // namespace
}  // namespace quorvalis::ssh
