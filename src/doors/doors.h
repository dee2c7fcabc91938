// Doors: running an outside program for one caller. Every door gets one end
// of a Unix socket pair as descriptor 3 (and, for stdio doors, as its standard
// input and output); the BBS copies bytes between that socket and the caller.
// Native doors run their program directly; DOS doors run inside DOSBox-X with
// COM1 wired to the socket. Drop files tell the door who is calling.
//
// Thread-safety: Run may be called from any number of caller threads at once;
// the in-use counts are guarded by one process-wide mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/forwarding_conn.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "kit/ansi/utf8_input.h"
#include "telnet/scanner.h"

namespace quorvalis::doors {

struct Door {
  std::string Name;
  std::string Kind;  // "dosbox" runs in DOSBox-X; anything else runs Exe
  int MinSL = 0;
  std::string Exe;
  std::string Dir;
  std::vector<std::string> Args;
  std::string DOSBoxDir;
  std::string DOSBoxLaunchCmd;
  std::string DropFile;
  bool DropFileInDoorDir = false;
  std::vector<std::string> LockFiles;
  bool Stdio = false;
  bool ANSI16 = false;

  bool IsDOSBox() const { return Kind == "dosbox"; }
};

// The door list of a configuration, in file order.
std::vector<Door> FromConfig(const std::vector<config::DoorConfig>& entries);

// What the door learns about the call.
struct Session {
  std::string RealName;
  std::string Handle;
  int AccessLevel = 0;
  int TimeLeftMinutes = 60;
  int Node = 1;
  std::int64_t UserID = 0;
  int TotalCalls = 0;
  std::chrono::system_clock::time_point LastCall{};  // zero: no previous call
  std::string BBSName;
  std::string SysopName;
  std::string RemoteIP;
  // The caller's terminal shows UTF-8: the door's CP437 is converted both ways.
  bool UTF8 = false;
};

// A door that exited with a failure status (exit code -1 after a signal).
inline constexpr ErrorKind ErrFailed{"doors: door failed"};
// The ErrFailed error for an exit code and the door's standard error output.
Error MakeFailed(int exit_code, std::string_view detail);

inline constexpr std::string_view telnetPreamble{"\xff\xfb\x00\xff\xfb\x01", 6};
inline constexpr std::chrono::seconds shutdownWait{3};

// Drop files.
inline const std::vector<std::string> DropFileFormats = {"door.sys", "dorinfo", "doorfile.sr",
                                                         "door32.sys"};
Error validateDropFile(const Door& door);
// Writes format into dir; returns the file name written ("DOOR.SYS", ...).
Result<std::string> writeDropFile(const std::string& dir, const std::string& format,
                                  const Session& s);
std::string dorInfoName(int node);
// MM/DD/YY; the zero time counts as now.
std::string dosDate(std::chrono::system_clock::time_point t);
std::pair<std::string, std::string> splitName(std::string_view name);

// Launching.
struct Launch {
  std::string Path;  // program to execute (absolute, or found on PATH)
  std::vector<std::string> Argv;
  std::string Dir;  // working directory; empty: the BBS's own
  std::vector<std::string> ExtraEnv;
};
Result<Launch> buildNativeCmd(const std::string& node_dir, const Door& door, const Session& s);
Result<Launch> buildDOSBoxCmd(const std::string& node_dir, const Door& door, const Session& s);
std::vector<std::string> nativeArgs(const std::vector<std::string>& args,
                                    const std::string& node_dir, int node, const std::string& ip);
std::string expandLaunchCmd(std::string_view text, const std::string& dropfile, int node);
// The DOSBox-X configuration for a door whose directory and node directory are given.
std::string DOSBoxConfig(const std::string& dosbox_dir, const std::string& node_dir,
                         const std::string& launch);

// Enters a door: clears its lock files when nobody is inside, counts the
// caller in. The returned action counts the caller out.
Result<std::function<void()>> acquire(const Door& door);
// Callers currently inside the named door.
int InUse(const std::string& name);
Error removeCaseInsensitive(const std::string& base, const std::string& rel);

// Swallows the telnet option offers a door sends before it knows it is not
// on telnet (IAC WILL BINARY, IAC WILL ECHO at the very start of its output).
class PreambleStripper final : public bridge::OutputFilter {
 public:
  std::string Filter(std::string_view chunk) override;
  std::string Flush() override;

 private:
  size_t matched_ = 0;
  bool done_ = false;
};

// CR before bare LF, and 256-colour/true-colour SGR reduced to 16 colours.
class outputFilter final : public bridge::OutputFilter {
 public:
  outputFilter(bool crlf, bool ansi16) : crlf_(crlf), ansi16_(ansi16) {}
  std::string Filter(std::string_view chunk) override;
  // A sequence still being collected goes out unchanged.
  std::string Flush() override;

 private:
  bool crlf_;
  bool ansi16_;
  bool collecting_ = false;
  std::string seq_;
  char last_ = 0;
};

// For a caller whose terminal shows UTF-8, a door's CP437 output becomes
// UTF-8 on the way out (the last filter). With telnet set the door speaks
// Telnet on the caller's socket itself: its commands pass as they are and
// only its data bytes are converted.
class UTF8Output final : public bridge::OutputFilter {
 public:
  explicit UTF8Output(bool telnet) : telnet_(telnet) {}
  std::string Filter(std::string_view chunk) override;

 private:
  bool telnet_;
  telnet::StreamScanner scanner_;
};

// The caller's connection as a door sees it when the caller's terminal shows
// UTF-8: keys typed in UTF-8 arrive as the CP437 bytes the door expects (with
// telnet set, the client's Telnet commands pass as they are). Everything else
// is the connection's own, read deadlines and raw mode included.
class UTF8Caller final : public ForwardingConn, public ReadDeadliner {
 public:
  UTF8Caller(Conn& conn, bool telnet) : ForwardingConn(conn), telnet_(telnet) {}
  Result<size_t> Read(std::span<char> buf) override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override;
  // What was read from the caller and not handed on yet, as the caller typed it.
  std::string Unread();
  // Bytes this connection handed on, as the caller typed them (for keys the
  // door never read).
  std::string AsTyped(std::string_view handed_on) const;

 private:
  bool telnet_;
  telnet::StreamScanner scanner_;
  ansi::UTF8InputDecoder decoder_;
  std::string ready_;  // converted, not yet read
};

// Filters applied one after the other.
class FilterChain final : public bridge::OutputFilter {
 public:
  void Add(bridge::OutputFilter* f) { filters_.push_back(f); }
  std::string Filter(std::string_view chunk) override;
  std::string Flush() override;

 private:
  std::vector<bridge::OutputFilter*> filters_;
};

struct RGB {
  int R = 0, G = 0, B = 0;
  bool operator==(const RGB&) const = default;
};
RGB xterm256(int n);
int nearestANSI(bool background, int r, int g, int b);
std::string colorSGR(bool background, int c);
// The parameters between ESC [ and m, reduced; returns the whole sequence.
std::string rewriteSGR(std::string_view params);

// Runs one door for the caller on conn until it ends. typed holds keys the
// caller typed before the door started (CP437, as the door reads them); the
// door reads them first. Bytes the caller typed that the door could not take
// any more are appended to *leftover (when given), so the BBS reads them next.
Error Run(Conn& conn, const Door& door, const Session& s, std::string* leftover = nullptr,
          std::string_view typed = {});

// The caller's IP address for drop files and arguments; empty when unknown.
std::string remoteIP(std::string_view addr);

}  // namespace quorvalis::doors
