// Terminal: how every caller-facing screen talks to one caller. It sits on a
// Conn (Telnet or SSH) and gives text output with uniform CR LF line ends,
// keystrokes decoded into keys (arrow keys included), line input with echo,
// backspace and password masking, and the caller's node, address, protocol
// and time zone.
//
// Thread-safety: a Terminal is used by its caller-session thread only; the
// Conn beneath may also be driven by a transfer or door copier (Raw()) while
// the session thread waits.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/result.h"

namespace quorvalis::bbs {

enum class KeyType {
  KeyChar,
  KeyEnter,
  KeyBackspace,
  KeyEscape,
  KeyUp,
  KeyDown,
  KeyLeft,
  KeyRight,
  KeyUnknown,
};
using enum KeyType;

struct Key {
  KeyType Type = KeyUnknown;
  // For KeyChar the raw byte value (0-255, CP437, not decoded); 0 otherwise.
  char32_t Rune = 0;
  bool operator==(const Key&) const = default;
};

// Whether ReadLine echoes what is typed or a "*" per byte (passwords).
enum class Masked : bool { kNo = false, kYes = true };

// A read ended because the caller sent nothing for the idle limit.
inline constexpr ErrorKind ErrIdle{"bbs: idle time-out"};

// An instant and the zone it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point Instant;
  cctz::time_zone Zone;
  cctz::civil_second Civil() const { return cctz::convert(Instant, Zone); }
  // strftime-like formatting (cctz::format), e.g. "%Y-%m-%d %H:%M %Z".
  std::string Format(const std::string& fmt) const { return cctz::format(fmt, Instant, Zone); }
};

class Terminal {
 public:
  static constexpr int maxWidth = 80;
  static constexpr int wrapMargin = 1;
  static constexpr int defaultHeight = 24;
  // Bytes a line holds when the prompt names no other bound; what a caller
  // types beyond a line's bound is dropped, never buffered.
  static constexpr size_t defaultLineLimit = 256;

  // The terminal of a caller on conn (not owned; it outlives the terminal).
  Terminal(Conn& conn, int node);

  int Node = 0;
  std::string RemoteIP;  // the address without port
  std::string Protocol;  // "telnet" or "ssh"

  // Writes text with every line end as CR LF, in one write.
  Error Print(std::string_view text);
  // Print of text and one line end.
  Error Println(std::string_view text);

  // Usable columns: the reported width (80 when not above 0 or above 80)
  // less the wrap margin, at least 1.
  int Width() const;
  // The reported rows, or 24 when not above 0.
  int Height() const;

  // The caller's zone (after login); UTC until set.
  void SetLocation(const cctz::time_zone& zone) { loc_ = zone; }
  ZonedTime Time(std::chrono::system_clock::time_point t) const;

  Result<Key> ReadKey();
  // One line; CR or LF ends it. Echoes each byte (or "*"), erases on
  // backspace, ends with CR LF. Bytes as received; at most limit of them
  // (at least 1), the rest dropped without echo.
  Result<std::string> ReadLine(Masked masked = Masked::kNo, size_t limit = defaultLineLimit);
  // Bytes to be read before any new input, after those already pending.
  void PushBack(std::string_view bytes) { pending_.append(bytes); }

  // The connection itself, for parts that drive it directly.
  Conn& Raw() { return conn_; }

  // Ends every later read that waits longer than limit for the caller's next
  // byte (zero: no limit) with ErrIdle, after telling the caller; warning
  // ahead of the end (zero: none), the caller is told once how long is left.
  // Takes effect on connections that can bound their reads (ReadDeadliner).
  void SetIdleLimit(std::chrono::milliseconds limit,
                    std::chrono::milliseconds warning = std::chrono::milliseconds(0));
  std::chrono::milliseconds IdleLimit() const { return idle_limit_; }
  // A read ended with ErrIdle.
  bool IdledOut() const { return idled_out_; }

 private:
  Result<unsigned char> readByte();
  // One read from the connection, bounded by the idle limit.
  Result<size_t> readConn(std::span<char> buf);
  Error WriteAll(std::string_view bytes);

  Conn& conn_;
  std::string pending_;
  bool expectLFOrNUL_ = false;
  std::optional<cctz::time_zone> loc_;
  std::chrono::milliseconds idle_limit_{0};
  std::chrono::milliseconds idle_warning_{0};
  bool idled_out_ = false;
};

}  // namespace quorvalis::bbs
