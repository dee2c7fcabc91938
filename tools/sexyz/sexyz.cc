// sexyz: ZMODEM over standard input and output for the board's file
// transfers, with lrzsz's sz and rz as the protocol engine.
//
//   sexyz [-telnet] -8 sz PATH    send one file
//   sexyz [-telnet] -8 rz DIR/    receive files into DIR under their sent names
//
// With -telnet the stream is a Telnet connection in binary mode: 0xFF is
// doubled towards the caller and Telnet commands are removed from what the
// caller sends. Exit status 0 when the engine succeeded; otherwise non-zero
// and one line on standard error saying why.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iac.h"

namespace {

// How much is buffered in each direction before reading stops (back pressure).
constexpr size_t kBufferLimit = 256 * 1024;
// How long the engine may take to finish once the caller's side has closed.
constexpr std::chrono::seconds kFinishGrace{5};

int Fail(const std::string& reason, int status = 1) {
  std::fprintf(stderr, "sexyz: %s\n", reason.c_str());
  return status;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what the fd takes now; false on a hard error.
bool Drain(int fd, std::string& buf) {
  while (!buf.empty()) {
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n > 0) {
      buf.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// The last non-empty line of text, with control bytes dropped (lrzsz paints
// progress with CR and backspaces).
std::string LastLine(const std::string& text) {
  std::string line, last;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) last = line;
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      line.push_back(c);
    }
  }
  return line.empty() ? last : line;
}

}  // namespace

int main(int argc, char** argv) {
  bool telnet = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-telnet") {
      telnet = true;
    } else if (a == "-8") {
      // 8 KiB blocks are what the engine is asked for anyway.
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.size() != 2 || (rest[0] != "sz" && rest[0] != "rz")) {
    return Fail("usage: sexyz [-telnet] -8 sz PATH | sexyz [-telnet] -8 rz DIR/", 2);
  }
  const bool send = rest[0] == "sz";
  const std::string& target = rest[1];
  if (send && ::access(target.c_str(), R_OK) != 0) {
    return Fail("cannot read " + target + ": " + std::strerror(errno));
  }
  if (!send && ::access(target.c_str(), W_OK | X_OK) != 0) {
    return Fail("cannot write into " + target + ": " + std::strerror(errno));
  }
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  const char* engine = send ? "sz" : "rz";
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (send) {
      ::execlp("sz", "sz", "-q", "-b", "-8", "--", target.c_str(), nullptr);
    } else {
      // rz stores under the sent names in its working directory and refuses
      // names that would leave it.
      if (::chdir(target.c_str()) != 0) ::_exit(126);
      ::execlp("rz", "rz", "-q", "-b", nullptr);
    }
    const char msg[] = "cannot start the lrzsz engine\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int to_engine = in_pipe[1], from_engine = out_pipe[0], engine_err = err_pipe[0];
  SetNonBlocking(0);
  SetNonBlocking(1);
  SetNonBlocking(to_engine);
  SetNonBlocking(from_engine);
  SetNonBlocking(engine_err);

  sexyz::IACDecoder decoder;
  std::string to_caller, for_engine, errors;
  bool caller_eof = false, caller_gone = false, gave_up_once = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  std::string buf(64 * 1024, '\0');
  while (from_engine >= 0 || engine_err >= 0 || (!to_caller.empty() && !caller_gone)) {
    std::vector<pollfd> fds;
    // Once the engine closed its output it is finishing: what the caller
    // types from then on is not read, so it stays for the board.
    if (!caller_eof && from_engine >= 0 && for_engine.size() < kBufferLimit) {
      fds.push_back({0, POLLIN, 0});
    }
    if (!for_engine.empty() && to_engine >= 0) fds.push_back({to_engine, POLLOUT, 0});
    if (from_engine >= 0 && to_caller.size() < kBufferLimit)
      fds.push_back({from_engine, POLLIN, 0});
    if (!to_caller.empty() && !caller_gone) fds.push_back({1, POLLOUT, 0});
    if (engine_err >= 0) fds.push_back({engine_err, POLLIN, 0});
    int timeout = -1;
    if (give_up_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *give_up_at - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready == 0 && give_up_at && from_engine >= 0) {
      ::kill(pid, SIGTERM);
      give_up_at.reset();
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == 0) {
        if (from_engine < 0) continue;  // the engine is finishing: leave it for the board
        const ssize_t n = ::read(0, buf.data(), buf.size());
        if (n > 0) {
          std::string_view got(buf.data(), static_cast<size_t>(n));
          if (telnet) {
            decoder.Decode(got, for_engine);
          } else {
            for_engine.append(got);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          caller_eof = true;
        }
      } else if (p.fd == to_engine) {
        if (!Drain(to_engine, for_engine)) {
          ::close(to_engine);
          to_engine = -1;
          for_engine.clear();
        }
      } else if (p.fd == from_engine) {
        const ssize_t n = ::read(from_engine, buf.data(), buf.size());
        if (n > 0) {
          std::string_view got(buf.data(), static_cast<size_t>(n));
          to_caller += telnet ? sexyz::EscapeIAC(got) : std::string(got);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(from_engine);
          from_engine = -1;
        }
      } else if (p.fd == 1) {
        if (!Drain(1, to_caller)) {
          caller_gone = true;
          to_caller.clear();
        }
      } else if (p.fd == engine_err) {
        const ssize_t n = ::read(engine_err, buf.data(), buf.size());
        if (n > 0) {
          if (errors.size() < kBufferLimit) errors.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(engine_err);
          engine_err = -1;
        }
      }
    }
    if (caller_eof && for_engine.empty() && to_engine >= 0) {
      ::close(to_engine);
      to_engine = -1;
    }
    if ((caller_eof || caller_gone) && from_engine >= 0 && !gave_up_once) {
      // The engine may just be finishing (the caller's program ends first);
      // otherwise it would only sit out its time-outs.
      give_up_at = std::chrono::steady_clock::now() + kFinishGrace;
      gave_up_once = true;
    }
  }
  if (to_engine >= 0) ::close(to_engine);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (caller_eof || caller_gone) return Fail("the caller hung up");
  std::string why = LastLine(errors);
  if (why.empty()) {
    why = WIFEXITED(status)
              ? std::string(engine) + " exited with status " + std::to_string(WEXITSTATUS(status))
              : std::string(engine) + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return Fail(std::string(send ? "sending" : "receiving") + " failed: " + why);
}
