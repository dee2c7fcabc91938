#include "bbs/terminal.h"

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "kit/ansi/cp437.h"
#include "kit/ansi/screen.h"

namespace quorvalis::bbs {

namespace {

// U+0E3F THAI CURRENCY SYMBOL BAHT: one column wide, three bytes in UTF-8,
// none of them a C1 control byte that an 8-bit terminal might swallow.
constexpr std::string_view kProbeCharacter = "\xe0\xb8\xbf";
constexpr size_t kProbeBytes = kProbeCharacter.size();
// Bytes read at most while waiting for the cursor report.
constexpr size_t kMaxProbeInput = 4096;

// The first byte of buf, taken out of it (buf must not be empty).
unsigned char TakeFront(std::string& buf) {
  const auto b = static_cast<unsigned char>(buf.front());
  buf.erase(0, 1);
  return b;
}

bool IsUTF8Locale(std::string_view locale) {
  std::string l = ToLower(locale);
  return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

// The key an ESC [ (or ESC O) sequence names by its final byte and its first
// parameter (-1 without one), in the forms VT, xterm and PuTTY send.
Key SequenceKey(unsigned char final, int number) {
  switch (final) {
    case 'A':
      return Key{KeyUp};
    case 'B':
      return Key{KeyDown};
    case 'C':
      return Key{KeyRight};
    case 'D':
      return Key{KeyLeft};
    case 'H':
      return Key{KeyHome};
    case 'F':
      return Key{KeyEnd};
    case '~':
      switch (number) {
        case 1:
        case 7:
          return Key{KeyHome};
        case 4:
        case 8:
          return Key{KeyEnd};
        case 2:
          return Key{KeyInsert};
        case 3:
          return Key{KeyDelete};
        case 5:
          return Key{KeyPageUp};
        case 6:
          return Key{KeyPageDown};
        default:
          return Key{KeyUnknown};
      }
    default:
      return Key{KeyUnknown};
  }
}

// Adds a parameter digit to the first parameter; bounded, whatever a caller sends.
int WithDigit(int number, unsigned char digit) {
  return std::min(std::max(number, 0) * 10 + (digit - '0'), 1000);
}

}  // namespace

std::string_view CharsetLabel(Charset c) { return c == Charset::kUTF8 ? "UTF-8" : "CP437"; }

bool IsBBSTerminal(std::string_view term_type) {
  static constexpr std::string_view kExact[] = {"ansi",    "ansi-bbs",  "ansi.sys", "ansisys",
                                                "pc-ansi", "pcansi",    "cterm",    "avatar",
                                                "mtelnet", "qodem-ansi"};
  static constexpr std::string_view kPrefixes[] = {"syncterm", "netrunner", "icyterm", "magiterm"};
  const std::string t = ToLower(TrimSpace(term_type));
  for (std::string_view e : kExact) {
    if (t == e) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

Terminal::Terminal(Conn& conn, int node) : Node(node), Protocol(conn.Protocol()), conn_(conn) {
  const std::string addr = conn.RemoteAddr();
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  RemoteIP = hp.ok() ? hp->first : addr;
}

Error Terminal::WriteAll(std::string_view bytes) {
  Result<size_t> n =
      charset_ == Charset::kUTF8 ? conn_.Write(ansi::DecodeCP437(bytes)) : conn_.Write(bytes);
  return n.ok() ? Error() : n.error();
}

void Terminal::SetCharset(Charset charset) {
  if (charset == charset_) return;
  charset_ = charset;
  // Half a character typed just before the switch is read again as bytes.
  raw_.insert(0, decoder_.TakePending());
}

Result<CharsetDetection> Terminal::DetectCharset(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + timeout;
  auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn_);
  const auto found = [this](Charset c, std::string why) {
    detected_ = c;
    return CharsetDetection{c, std::move(why)};
  };
  // A browser's terminal takes UTF-8, always; nothing to ask.
  if (conn_.Protocol() == "web") return found(Charset::kUTF8, "web browser");
  if (deadliner == nullptr) return found(Charset::kCP437, "the connection cannot be asked");
  if (auto* waiter = dynamic_cast<TermTypeWaiter*>(&conn_)) {
    // A failure here shows again at the next read.
    (void)waiter->AwaitTermType(start + std::min(kTermTypeWait, timeout));
  }
  const std::string term = conn_.TermType();
  if (IsBBSTerminal(term)) return found(Charset::kCP437, "BBS terminal " + term);
  // A client that names no terminal may have none (a script, a raw socket):
  // it gets the board's bytes as they are, unasked.
  if (term == "unknown") return found(Charset::kCP437, "no terminal type");

  // Column 1, the character, then the question.
  std::string probe = "\r";
  probe += kProbeCharacter;
  probe += "\x1b[6n";
  Result<size_t> sent = conn_.Write(probe);
  if (!sent.ok()) return sent.error();
  std::string got;
  std::optional<ansi::CursorReport> report = AwaitCursorReport(*deadliner, end, got);
  // The probe character goes again before the first screen.
  sent = conn_.Write("\r\x1b[K");
  if (!sent.ok()) return sent.error();
  if (!report) {
    raw_ += got;
    late_report_ = true;
    auto* hinter = dynamic_cast<LocaleHinter*>(&conn_);
    const std::string locale = hinter ? hinter->ClientLocale() : "";
    if (IsUTF8Locale(locale)) {
      return found(Charset::kUTF8, "no cursor report; client locale " + locale);
    }
    return found(Charset::kCP437, "no cursor report");
  }
  raw_ += got.substr(0, report->Begin);
  raw_ += got.substr(report->End);
  // Column 1 plus the character's width: 2 (or 3 where it is drawn wide) on
  // a UTF-8 terminal, one column per byte elsewhere.
  const int advance = report->Column - 1;
  if (advance >= 1 && advance < static_cast<int>(kProbeBytes)) {
    return found(Charset::kUTF8, Sprintf("cursor moved %d column(s) for %d bytes", advance,
                                         static_cast<int>(kProbeBytes)));
  }
  return found(Charset::kCP437, Sprintf("cursor moved %d column(s) for %d bytes", advance,
                                        static_cast<int>(kProbeBytes)));
}

std::optional<ansi::CursorReport> Terminal::AwaitCursorReport(
    ReadDeadliner& deadliner, std::chrono::steady_clock::time_point end, std::string& got) {
  std::optional<ansi::CursorReport> report;
  while (!report && got.size() < kMaxProbeInput) {
    char buf[256];
    deadliner.SetReadDeadline(end);
    Result<size_t> n = conn_.Read(std::span<char>(buf, sizeof buf));
    deadliner.SetReadDeadline(std::nullopt);
    // No answer in time. Any other failure (the caller hung up after typing
    // ahead) shows again at the next read, after what was typed.
    if (!n.ok()) break;
    got.append(buf, *n);
    report = ansi::FindCursorReport(got);
  }
  return report;
}

Error Terminal::Print(std::string_view text) { return WriteAll(ansi::ToCRLF(text)); }

Error Terminal::Println(std::string_view text) {
  std::string line(text);
  line += '\n';
  return Print(line);
}

int Terminal::Width() const {
  int w = conn_.WindowSize().first;
  if (w <= 0 || w > maxWidth) w = maxWidth;
  return std::max(w - wrapMargin, 1);
}

int Terminal::Height() const {
  const int h = conn_.WindowSize().second;
  return h > 0 ? h : defaultHeight;
}

ZonedTime Terminal::Time(std::chrono::system_clock::time_point t) const {
  return ZonedTime{t, loc_ ? *loc_ : cctz::utc_time_zone()};
}

void Terminal::SetIdleLimit(std::chrono::milliseconds limit, std::chrono::milliseconds warning) {
  idle_limit_ = std::max(limit, std::chrono::milliseconds(0));
  idle_warning_ = warning > std::chrono::milliseconds(0) && warning < idle_limit_
                      ? warning
                      : std::chrono::milliseconds(0);
}

Result<size_t> Terminal::ReadConn(std::span<char> buf) {
  auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn_);
  if (idle_limit_.count() == 0 || deadliner == nullptr) return conn_.Read(buf);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + idle_limit_;
  bool warned = idle_warning_.count() == 0;
  for (;;) {
    deadliner->SetReadDeadline(warned ? end : end - idle_warning_);
    Result<size_t> n = conn_.Read(buf);
    deadliner->SetReadDeadline(std::nullopt);  // a door or transfer sets its own
    if (n.ok() || !Is(n.error(), ErrTimeout)) return n;
    if (!warned) {
      warned = true;
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(idle_warning_);
      TRY(WriteAll("\x1b[0m\r\n" + ansi::FG(3, true) +
                   Sprintf("Are you still there? Without a key pressed within %v this call ends.",
                           left) +
                   "\x1b[0m\r\n"));
      continue;
    }
    idled_out_ = true;
    (void)WriteAll("\x1b[0m\r\n" + ansi::FG(1, true) + "Idle time limit reached; disconnecting." +
                   "\x1b[0m\r\n");
    return Error(ErrIdle);
  }
}

Result<unsigned char> Terminal::NextRaw() {
  if (!raw_.empty()) return TakeFront(raw_);
  // One byte at a time: a transfer or door that takes over the connection
  // after this read must find every byte after it.
  for (;;) {
    char c;
    Result<size_t> n = ReadConn(std::span<char>(&c, 1));
    if (!n.ok()) return n.error();
    if (*n == 1) return static_cast<unsigned char>(c);
  }
}

Result<bool> Terminal::DropLateReport() {
  // ESC [ digits ; digits R, as FindCursorReport reads it.
  std::string look;
  int part = 0;
  size_t digits = 0;
  for (;;) {
    const unsigned char b = TRY(NextRaw());
    look.push_back(static_cast<char>(b));
    bool fits = false;
    if (look.size() == 1) {
      fits = b == '[';
    } else if (b >= '0' && b <= '9') {
      fits = ++digits <= 5;
    } else if (digits > 0 && part == 0 && b == ';') {
      fits = true;
      part = 1;
      digits = 0;
    } else if (digits > 0 && part == 1 && b == 'R') {
      late_report_ = false;
      return true;
    }
    if (!fits) {
      raw_.insert(0, look);
      return false;
    }
  }
}

Result<std::optional<unsigned char>> Terminal::NextRawBy(
    std::chrono::steady_clock::time_point by) {
  if (!raw_.empty()) return std::optional<unsigned char>(TakeFront(raw_));
  auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn_);
  if (deadliner == nullptr) return std::optional<unsigned char>();
  char c;
  deadliner->SetReadDeadline(by);
  Result<size_t> n = conn_.Read(std::span<char>(&c, 1));
  deadliner->SetReadDeadline(std::nullopt);
  if (!n.ok()) {
    if (Is(n.error(), ErrTimeout)) return std::optional<unsigned char>();
    return n.error();
  }
  if (*n != 1) return std::optional<unsigned char>();
  return std::optional<unsigned char>(static_cast<unsigned char>(c));
}

Result<bool> Terminal::FillDecoded(std::optional<std::chrono::steady_clock::time_point> by) {
  while (decoded_.empty()) {
    unsigned char b;
    if (by) {
      std::optional<unsigned char> got = TRY(NextRawBy(*by));
      if (!got) return false;
      b = *got;
    } else {
      b = TRY(NextRaw());
    }
    if (b == 27 && late_report_ && TRY(DropLateReport())) continue;
    const char c = static_cast<char>(b);
    if (charset_ == Charset::kUTF8) {
      decoder_.Feed(std::string_view(&c, 1), decoded_);
    } else {
      decoded_.push_back(c);
    }
  }
  return true;
}

bool Terminal::SwallowsLineEnd(unsigned char b) {
  const LineEnd last = line_end_;
  line_end_ = LineEnd::kNone;
  switch (last) {
    case LineEnd::kNone:
      return false;
    case LineEnd::kCR:
      return b == '\n' || b == 0;
    case LineEnd::kLF:
      return b == '\r';
    case LineEnd::kKey:
      // The Enter behind a single key is itself a line end with a partner.
      if (b == '\r') line_end_ = LineEnd::kCR;
      if (b == '\n') line_end_ = LineEnd::kLF;
      return b == '\r' || b == '\n';
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> Terminal::LineEndDeadline() const {
  // Only the Enter behind a single key is bounded in time: the other halves
  // of CR LF and the like come in the same breath, whenever the next read is.
  if (line_end_ == LineEnd::kKey) return key_at_ + kLineEndWait;
  return std::nullopt;
}

void Terminal::EndAnswerWithKey() {
  line_end_ = LineEnd::kKey;
  key_at_ = std::chrono::steady_clock::now();
}

std::string Terminal::HandOver() {
  if (last_read_key_ && line_end_ == LineEnd::kNone) line_end_ = LineEnd::kKey;
  last_read_key_ = false;
  while (pending_.empty() && line_end_ != LineEnd::kNone) {
    const auto by = line_end_ == LineEnd::kKey
                        ? key_at_ + kLineEndWait
                        : std::chrono::steady_clock::now() + kLineEndWait;
    Result<bool> got = FillDecoded(by);
    // Nothing in time (a client that ends lines with a bare CR), or a
    // hang-up the program will meet.
    if (!got.ok() || !*got) break;
    if (SwallowsLineEnd(static_cast<unsigned char>(decoded_.front()))) decoded_.erase(0, 1);
  }
  line_end_ = LineEnd::kNone;
  std::string held = std::move(pending_);
  held += decoded_;
  decoded_.clear();
  if (charset_ == Charset::kUTF8) {
    decoder_.Feed(raw_, held);
  } else {
    held += raw_;
  }
  raw_.clear();
  return held;
}

Result<unsigned char> Terminal::readByte() {
  if (!pending_.empty()) return TakeFront(pending_);
  for (;;) {
    if (decoded_.empty() && !TRY(FillDecoded(LineEndDeadline()))) {
      line_end_ = LineEnd::kNone;  // no Enter came behind the key
      continue;
    }
    const unsigned char b = TakeFront(decoded_);
    if (SwallowsLineEnd(b)) continue;
    return b;
  }
}

Result<Key> Terminal::ReadKey() {
  Result<Key> k = DecodeKey(KeyMode::kMenu);
  NoteKey(k);
  return k;
}

Result<Key> Terminal::ReadEditorKey() {
  Result<Key> k = DecodeKey(KeyMode::kEditor);
  NoteKey(k);
  return k;
}

void Terminal::NoteKey(const Result<Key>& k) {
  last_read_key_ = k.ok() && k->Type == KeyChar;
  if (last_read_key_) key_at_ = std::chrono::steady_clock::now();
}

Result<Key> Terminal::DecodeKey(KeyMode mode) {
  const bool editor = mode == KeyMode::kEditor;
  const unsigned char b = TRY(readByte());
  switch (b) {
    case 8:
    case 127:
      return Key{KeyBackspace};
    case '\r':
      line_end_ = LineEnd::kCR;
      return Key{KeyEnter};
    case '\n':
      line_end_ = LineEnd::kLF;
      return Key{KeyEnter};
    case 27:
      break;
    default:
      if (b < 32) return editor ? Key{KeyControl, b} : Key{KeyUnknown};
      if (b == 255) return Key{KeyUnknown};
      return Key{KeyChar, b};
  }
  // The editor gives the rest of a sequence kEscapeWait to come (an Escape
  // alone is a key of its own there); menus wait for it, and take a hang-up
  // right after Escape as the Escape key.
  std::optional<unsigned char> next;
  if (editor) {
    next = TRY(ByteWithin(kEscapeWait));
  } else if (Result<unsigned char> got = readByte(); got.ok()) {
    next = *got;
  }
  if (!next) return Key{KeyEscape};
  if (*next != '[' && (!editor || *next != 'O')) {
    pending_.insert(pending_.begin(), static_cast<char>(*next));  // read next
    return Key{KeyEscape};
  }
  // Parameters (ESC [ 5 ~, ESC [ 1 ; 5 C), then the final byte. The whole
  // sequence is read, so that no byte of it (the ~ of ESC [ 5 ~) is taken
  // for a key of its own; menus wait for each byte, the editor gives each
  // kEscapeWait to come.
  int number = -1;
  bool first = true;
  for (;;) {
    unsigned char c = 0;
    if (editor) {
      const std::optional<unsigned char> got = TRY(ByteWithin(kEscapeWait));
      if (!got) return Key{KeyUnknown};
      c = *got;
    } else {
      c = TRY(readByte());
    }
    if (c >= '0' && c <= '9') {
      if (first) number = WithDigit(number, c);
      continue;
    }
    if (c == ';') {
      first = false;
      continue;
    }
    return SequenceKey(c, number);
  }
}

Result<std::optional<unsigned char>> Terminal::ByteWithin(std::chrono::milliseconds wait) {
  if (!pending_.empty()) return std::optional<unsigned char>(TakeFront(pending_));
  // A connection that cannot bound a read is waited on, as ReadKey does.
  if (dynamic_cast<ReadDeadliner*>(&conn_) == nullptr) {
    return std::optional<unsigned char>(TRY(readByte()));
  }
  if (decoded_.empty() && !TRY(FillDecoded(std::chrono::steady_clock::now() + wait))) {
    return std::optional<unsigned char>();
  }
  return std::optional<unsigned char>(TakeFront(decoded_));
}

Result<std::string> Terminal::ReadLine(Masked masked, size_t limit) {
  last_read_key_ = false;
  limit = std::max<size_t>(limit, 1);
  std::string line;
  for (;;) {
    const unsigned char b = TRY(readByte());
    if (b == '\r') {
      line_end_ = LineEnd::kCR;
      break;
    }
    if (b == '\n') {
      line_end_ = LineEnd::kLF;
      break;
    }
    if (b == 8 || b == 127) {
      if (line.empty()) continue;
      line.pop_back();
      TRY(WriteAll("\b \b"));
      continue;
    }
    if (b >= 32 && b <= 254 && line.size() < limit) {
      line.push_back(static_cast<char>(b));
      const char echo = masked == Masked::kYes ? '*' : static_cast<char>(b);
      TRY(WriteAll(std::string_view(&echo, 1)));
    }
  }
  TRY(WriteAll("\r\n"));
  return line;
}

}  // namespace quorvalis::bbs
