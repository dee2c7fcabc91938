#include "bbs/terminal.h"

#include "base/format.h"
#include "base/net.h"
#include "kit/ansi/screen.h"

namespace quorvalis::bbs {

Terminal::Terminal(Conn& conn, int node) : Node(node), Protocol(conn.Protocol()), conn_(conn) {
  const std::string addr = conn.RemoteAddr();
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  RemoteIP = hp.ok() ? hp->first : addr;
}

Error Terminal::WriteAll(std::string_view bytes) {
  Result<size_t> n = conn_.Write(bytes);
  return n.ok() ? Error() : n.error();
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

Result<size_t> Terminal::readConn(std::span<char> buf) {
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

Result<unsigned char> Terminal::readByte() {
  if (!pending_.empty()) {
    const auto b = static_cast<unsigned char>(pending_.front());
    pending_.erase(0, 1);
    return b;
  }
  for (;;) {
    char c;
    Result<size_t> n = readConn(std::span<char>(&c, 1));
    if (!n.ok()) return n.error();
    if (*n == 0) continue;
    const auto b = static_cast<unsigned char>(c);
    // A CR may come with an LF or NUL after it (CR LF, CR NUL): one line end.
    if (expectLFOrNUL_) {
      expectLFOrNUL_ = false;
      if (b == '\n' || b == 0) continue;
    }
    return b;
  }
}

Result<Key> Terminal::ReadKey() {
  const unsigned char b = TRY(readByte());
  switch (b) {
    case 8:
    case 127:
      return Key{KeyBackspace};
    case '\r':
      expectLFOrNUL_ = true;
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
      expectLFOrNUL_ = true;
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
