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
#include "kit/ansi/utf8_input.h"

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
  // ReadKey reads these whole too (ESC [ n ~, ESC [ H / F); ReadEditorKey
  // also reads their ESC O forms.
  KeyHome,
  KeyEnd,
  KeyPageUp,
  KeyPageDown,
  KeyInsert,
  KeyDelete,
  KeyControl,  // Rune: the control byte (1 for Ctrl-A ... 26 for Ctrl-Z)
};
using enum KeyType;

struct Key {
  KeyType Type = KeyUnknown;
  // For KeyChar the raw byte value (0-255, CP437, not decoded); 0 otherwise.
  char32_t Rune = 0;
  bool operator==(const Key&) const = default;
};

// What a caller's terminal shows: CP437 (the board's own bytes, as BBS
// terminals expect them) or UTF-8 (ordinary terminals).
enum class Charset { kCP437, kUTF8 };
// "CP437" or "UTF-8".
std::string_view CharsetLabel(Charset c);

// Whether a terminal type names a BBS terminal (SyncTERM, NetRunner, the
// ANSI-BBS family...), which shows CP437 and needs no asking.
bool IsBBSTerminal(std::string_view term_type);

// What DetectCharset found, and what told it (for the log).
struct CharsetDetection {
  Charset Found = Charset::kCP437;
  std::string Why;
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
  // Longest wait for a terminal to say where its cursor is.
  static constexpr std::chrono::milliseconds kProbeTimeout{750};
  // Part of kProbeTimeout spent at most waiting for a Telnet client to name
  // its terminal type before the terminal is asked.
  static constexpr std::chrono::milliseconds kTermTypeWait{400};
  // Bytes a line holds when the prompt names no other bound; what a caller
  // types beyond a line's bound is dropped, never buffered.
  static constexpr size_t kDefaultLineLimit = 256;
  // How long the rest of a caller's line end (the LF of CR LF, the NUL of
  // CR NUL, the CR of LF CR, the Enter a line-mode client sends behind a
  // single key) may take to arrive and still count as that line end.
  static constexpr std::chrono::milliseconds kLineEndWait{300};

  // The terminal of a caller on conn (not owned; it outlives the terminal).
  Terminal(Conn& conn, int node);

  int Node = 0;
  std::string RemoteIP;  // the address without port
  std::string Protocol;  // "telnet", "ssh" or "web"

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

  // A key: a character, Enter, Backspace, Escape, an arrow, or the key a
  // whole ESC [ sequence names (Page Up/Down, Home, End, Insert, Delete).
  Result<Key> ReadKey();
  // How long an Escape waits for the rest of a key sequence before it counts
  // as the Escape key alone (full-screen editing).
  static constexpr std::chrono::milliseconds kEscapeWait{250};
  // A key for full-screen editing: what ReadKey reads, and also Home, End,
  // Page Up/Down, Insert and Delete (ESC [ n ~, ESC [ H / F, ESC O forms),
  // control keys as KeyControl with their byte, and an Escape that nothing
  // follows within kEscapeWait as KeyEscape without waiting for more.
  Result<Key> ReadEditorKey();
  // One line; CR or LF ends it. Echoes each byte (or "*"), erases on
  // backspace, ends with CR LF. Bytes as received; at most limit of them
  // (at least 1), the rest dropped without echo.
  Result<std::string> ReadLine(Masked masked = Masked::kNo, size_t limit = kDefaultLineLimit);
  // Bytes to be read before any new input, after those already pending.
  void PushBack(std::string_view bytes) { pending_.append(bytes); }
  // The key just read was a whole answer (a menu's single key): a line end
  // the client sends right behind it (within kLineEndWait) is not input.
  void EndAnswerWithKey();
  // Ends the caller's last answer for a program that takes the connection
  // over (a door, a transfer): the rest of its line end (or the Enter a
  // line-mode client sends behind a character key) is read and dropped,
  // waited for at most kLineEndWait when it has not come yet, so the program
  // never takes it for an empty line. Returns the keys the terminal already
  // holds that were typed after it, as CP437, for the program to get first;
  // the terminal holds nothing afterwards. A read error is left for the
  // program (or the next read) to meet.
  std::string HandOver();
  // Bytes the caller typed that another reader of the connection (a door)
  // took: read again after everything already waiting, as if just typed.
  void Retype(std::string_view bytes) { raw_.append(bytes); }

  // Output goes out in the charset: for UTF-8 every CP437 byte becomes its
  // character (control bytes and escape sequences as they are) as the very
  // last step, so layout still counts one column per byte; what a UTF-8
  // caller types comes back as CP437 ("?" where the code page has no form).
  // Raw() stays untouched either way. CP437 until set.
  void SetCharset(Charset charset);
  Charset CurrentCharset() const { return charset_; }
  // Finds out, before any screen, which charset the terminal shows: a BBS
  // terminal type, or none at all, means CP437 without asking; else the
  // terminal is asked
  // where its cursor lands after one character of three UTF-8 bytes (one
  // column on a UTF-8 terminal, three on a CP437 one). Its answer decides;
  // without one within the time-out, a UTF-8 locale the client sent means
  // UTF-8, anything else CP437. The answer never reaches the caller's input,
  // even when it comes late; keys typed meanwhile are kept. Connections that
  // cannot bound a read are not asked (CP437). A write error is returned (the
  // caller hung up); a read error counts as no answer and shows again at the
  // next read, after what was typed.
  Result<CharsetDetection> DetectCharset(std::chrono::milliseconds timeout = kProbeTimeout);
  // What DetectCharset found (CP437 before it ran): the charset of a caller
  // who leaves the choice to the board.
  Charset DetectedCharset() const { return detected_; }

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
  // Menus read the keys they always did; the editor reads more (ReadEditorKey).
  enum class KeyMode { kMenu, kEditor };
  Result<Key> DecodeKey(KeyMode mode);
  // Remembers whether k was a character key, and when.
  void NoteKey(const Result<Key>& k);
  // The next byte from the connection as sent (before decoding).
  Result<unsigned char> NextRaw();
  // The same, waiting no longer than by: none when nothing came in time or
  // the connection cannot bound its reads.
  Result<std::optional<unsigned char>> NextRawBy(std::chrono::steady_clock::time_point by);
  // Reads and decodes until decoded_ holds a byte; with by, false when
  // nothing came in time.
  Result<bool> FillDecoded(std::optional<std::chrono::steady_clock::time_point> by);
  // Whether b is the rest of the last line end (and so is dropped); the
  // last line end is forgotten either way.
  bool SwallowsLineEnd(unsigned char b);
  // The next byte (as readByte) if one comes within wait.
  Result<std::optional<unsigned char>> ByteWithin(std::chrono::milliseconds wait);
  // When the rest of the last line end must have come by, if it is waited for.
  std::optional<std::chrono::steady_clock::time_point> LineEndDeadline() const;
  // After ESC while a late cursor report may come: reads on while the bytes
  // still look like one; true when one was read whole (and dropped), else the
  // bytes after ESC are put back.
  Result<bool> DropLateReport();
  // Reads into got until it holds a cursor report, or end, or a read
  // error; the report found, if any.
  std::optional<ansi::CursorReport> AwaitCursorReport(ReadDeadliner& deadliner,
                                                      std::chrono::steady_clock::time_point end,
                                                      std::string& got);
  // One read from the connection, bounded by the idle limit.
  Result<size_t> ReadConn(std::span<char> buf);
  Error WriteAll(std::string_view bytes);

  Conn& conn_;
  std::string pending_;
  std::string raw_;      // read from the connection, not yet decoded
  std::string decoded_;  // decoded, not yet read
  Charset charset_ = Charset::kCP437;
  Charset detected_ = Charset::kCP437;
  ansi::UTF8InputDecoder decoder_;
  // The terminal was asked where its cursor is and has not answered yet.
  bool late_report_ = false;
  // The last answer's end, whose other half may still follow: after CR an
  // LF or NUL, after LF a CR, after a single-key answer a CR or LF.
  enum class LineEnd { kNone, kCR, kLF, kKey };
  LineEnd line_end_ = LineEnd::kNone;
  std::chrono::steady_clock::time_point key_at_{};
  // The last thing read was a single character key (a list's D for a
  // download, say): HandOver lets a line-mode client's Enter behind it go.
  bool last_read_key_ = false;
  std::optional<cctz::time_zone> loc_;
  std::chrono::milliseconds idle_limit_{0};
  std::chrono::milliseconds idle_warning_{0};
  bool idled_out_ = false;
};

}  // namespace quorvalis::bbs
