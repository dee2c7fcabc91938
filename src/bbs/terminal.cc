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

Result<unsigned char> Terminal::readByte() {
  if (!pending_.empty()) return TakeFront(pending_);
  for (;;) {
    if (!decoded_.empty()) {
      const unsigned char b = TakeFront(decoded_);
      // A CR may come with an LF or NUL after it (CR LF, CR NUL): one line end.
      if (expect_lf_or_nul_) {
        expect_lf_or_nul_ = false;
        if (b == '\n' || b == 0) continue;
      }
      return b;
    }
    const unsigned char b = TRY(NextRaw());
    if (b == 27 && late_report_ && TRY(DropLateReport())) continue;
    const char c = static_cast<char>(b);
    if (charset_ == Charset::kUTF8) {
      decoder_.Feed(std::string_view(&c, 1), decoded_);
    } else {
      decoded_.push_back(c);
    }
  }
}

Result<Key> Terminal::ReadKey() {
  const unsigned char b = TRY(readByte());
  switch (b) {
    case 8:
    case 127:
      return Key{KeyBackspace};
    case '\r':
      expect_lf_or_nul_ = true;
      return Key{KeyEnter};
    case '\n':
      return Key{KeyEnter};
    case 27: {
      Result<unsigned char> next = readByte();
      if (!next.ok()) return Key{KeyEscape};
      if (*next != '[') {
        pending_.insert(pending_.begin(), static_cast<char>(*next));  // read next
        return Key{KeyEscape};
      }
      switch (TRY(readByte())) {
        case 'A':
          return Key{KeyUp};
        case 'B':
          return Key{KeyDown};
        case 'C':
          return Key{KeyRight};
        case 'D':
          return Key{KeyLeft};
        default:
          return Key{KeyUnknown};
      }
    }
    default:
      if ((b >= 32 && b <= 126) || (b >= 128 && b <= 254)) return Key{KeyChar, b};
      return Key{KeyUnknown};
  }
}

Result<std::string> Terminal::ReadLine(Masked masked, size_t limit) {
  limit = std::max<size_t>(limit, 1);
  std::string line;
  for (;;) {
    const unsigned char b = TRY(readByte());
    if (b == '\r') {
      expect_lf_or_nul_ = true;
      break;
    }
    if (b == '\n') break;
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
