// Bridge: runs a child program connected to a caller's connection for the
// duration of one file transfer or door. The child gets one end of a Unix
// socket pair, on its standard input and output and/or on a chosen descriptor
// (doors look for the caller on descriptor 3); two copier threads move bytes
// between the other end and the caller. A Telnet connection is put in raw
// mode while the child runs, so bytes pass untouched.
//
// The run ends when the child exits or the caller hangs up (the child's
// process group is then sent SIGTERM and, after killGrace, SIGKILL). Either
// way the whole process group is killed and the child is reaped before Run
// returns, and in a subreaper (base/children.h) so is every process that
// left the group, so nothing it started outlives the run and no zombie is
// left. The child gets the descriptors named here and no others.
//
// Nothing the caller typed is lost: the caller->child copier reads with short
// read deadlines so it notices the end without a read left hanging (a read on
// SSH cannot otherwise be interrupted), and the bytes it read that the child
// never consumed -- still queued in the child's end of the socket, or read
// from the caller after the child ended -- come back as Outcome::Leftover for
// the session to push back into its input.
//
// Thread-safety and ordering: Run blocks its calling thread. While it runs,
// the child->caller copier is the only writer to conn and the caller->child
// copier the only reader, so the session must not touch conn meanwhile. Both
// copiers are joined before Run returns, raw mode is switched back off and
// the read deadline cleared after that. An OutputFilter is called from the
// child->caller copier thread only, in output order, and flushed once after
// the child's output ended. On a Conn without read deadlines the reader cannot
// be abandoned without stealing input, so Run then waits for the caller's next
// byte or hang-up (every transport of the board offers deadlines).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/result.h"

namespace quorvalis::bridge {

// How long a child has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds killGrace{2};
// The longest the caller->child reader blocks before checking for the end.
inline constexpr std::chrono::milliseconds readerPollEvery{100};
// The most of the child's standard error that is kept.
inline constexpr size_t maxStderrBytes = 64 * 1024;

// The socket pair could not be created (as opposed to starting the child).
inline constexpr ErrorKind ErrConnect{"bridge: creating the socket pair failed"};

// Rewrites the child's output on its way to the caller; may hold bytes back
// between calls (an escape sequence split across two chunks).
class OutputFilter {
 public:
  virtual ~OutputFilter() = default;
  virtual std::string Filter(std::string_view chunk) = 0;
  // What is still held back once the child's output has ended.
  virtual std::string Flush() { return {}; }
};

enum class StdioMode {
  kConn,  // standard input and output are the caller's socket
  kNull,  // /dev/null (the child finds the caller on conn_fd only)
};

enum class StderrMode {
  kCapture,  // kept (up to maxStderrBytes) in Outcome::Stderr
  kNull,
};

struct Options {
  // Program and arguments; a program name without "/" is looked up on PATH
  // (LookPath of base/files.h).
  std::vector<std::string> Argv;
  // "NAME=value" entries; std::nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> Env;
  // Working directory; empty keeps this process's.
  std::string Dir;
  StdioMode Stdio = StdioMode::kConn;
  // Also offer the caller's socket on this descriptor (e.g. 3); -1 for none.
  int ConnFd = -1;
  StderrMode Stderr = StderrMode::kCapture;
  // Not owned; may be null.
  OutputFilter* Filter = nullptr;
  // Put a Telnet connection in raw mode while the child runs; off for
  // children that want the Telnet layer to keep escaping and filtering.
  bool Raw = true;
  // Keys the caller typed before the run, given to the child first (what
  // it never reads comes back in Outcome::Leftover like any other input).
  std::string Input;
};

struct Outcome {
  // waitpid status of the child.
  int Status = 0;
  // The caller hung up (or the connection failed) before the child ended.
  bool HungUp = false;
  // Bytes read from the caller that the child never consumed, in order.
  std::string Leftover;
  // The child's standard error (StderrMode::kCapture).
  std::string Stderr;

  bool Exited() const;
  // Exit code when Exited(), else -1.
  int ExitCode() const;
  bool Succeeded() const { return !HungUp && Exited() && ExitCode() == 0; }
};

// Runs the child on conn as described above. Fails (with nothing started)
// when the socket pair cannot be created (Is ErrConnect) or the program
// cannot be started (not found, not executable, bad working directory);
// once the child ran, the result is an Outcome whatever the child did.
Result<Outcome> Run(Conn& conn, const Options& options);

}  // namespace quorvalis::bridge
