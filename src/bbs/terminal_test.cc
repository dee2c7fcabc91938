#include "bbs/terminal.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/net.h"
#include "bbs/list.h"
#include "testing/fake_conn.h"

namespace quorvalis::bbs {
namespace {

// Input in chunks (one per read), then EOF; every write kept.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::deque<std::string> input = {}) : input_(std::move(input)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (input_.empty()) return Error(ErrEOF);
    std::string& c = input_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) input_.pop_front();
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    if (fail_writes) return Error::New("write: broken pipe");
    writes.emplace_back(data);
    return data.size();
  }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return remote; }
  std::string TermType() const override { return "ANSI"; }
  std::pair<int, int> WindowSize() const override { return size; }
  std::string Protocol() const override { return "telnet"; }

  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;
  std::pair<int, int> size = {80, 24};
  std::string remote = "192.0.2.7:40000";
  bool fail_writes = false;

 private:
  std::deque<std::string> input_;
};

// Keys read until the input ends.
std::vector<Key> Keys(Terminal& t) {
  std::vector<Key> keys;
  for (;;) {
    Result<Key> k = t.ReadKey();
    if (!k.ok()) return keys;
    keys.push_back(*k);
  }
}

Key Ch(char c) { return Key{KeyChar, static_cast<unsigned char>(c)}; }

TEST(Terminal, Identity) {
  FakeConn conn;
  Terminal t(conn, 3);
  EXPECT_EQ(t.Node, 3);
  EXPECT_EQ(t.RemoteIP, "192.0.2.7");
  EXPECT_EQ(t.Protocol, "telnet");
  conn.remote = "[2001:db8::1]:23";
  EXPECT_EQ(Terminal(conn, 1).RemoteIP, "2001:db8::1");
  EXPECT_EQ(&t.Raw(), &conn);
}

TEST(Terminal, ReadKey) {
  using K = std::vector<Key>;
  struct Case {
    const char* name;
    std::deque<std::string> in;
    K want;
  } cases[] = {
      {"chars", {"a~\x80\xFE"}, {Ch('a'), Ch('~'), Ch('\x80'), Ch('\xFE')}},
      {"backspace and delete", {"\b\x7f"}, {{KeyBackspace}, {KeyBackspace}}},
      {"cr lf is one enter", {"\r\nx"}, {{KeyEnter}, Ch('x')}},
      {"cr nul is one enter", {std::string("\r\0x", 3)}, {{KeyEnter}, Ch('x')}},
      {"cr then lf later", {"\r", "\n", "x"}, {{KeyEnter}, Ch('x')}},
      {"bare cr then x", {"\r", "x"}, {{KeyEnter}, Ch('x')}},
      {"only the first byte after cr", {"\r\n\n"}, {{KeyEnter}, {KeyEnter}}},
      {"lone lf", {"\n\n"}, {{KeyEnter}, {KeyEnter}}},
      {"lf cr is one enter", {"\n\rx"}, {{KeyEnter}, Ch('x')}},
      {"only the first byte after lf", {"\n\r\r"}, {{KeyEnter}, {KeyEnter}}},
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {{KeyUp}, {KeyDown}, {KeyRight}, {KeyLeft}}},
      {"arrows split", {"\x1b", "[", "A"}, {{KeyUp}}},
      {"unknown sequence consumed", {"\x1b[Zq"}, {{KeyUnknown}, Ch('q')}},
      {"page, home, end and delete read whole",
       {"\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[3~q"},
       {{KeyPageUp}, {KeyPageDown}, {KeyHome}, {KeyEnd}, {KeyDelete}, Ch('q')}},
      {"parameters consumed",
       {"\x1b[1;5C", "\x1b[99", "999~q"},
       {{KeyRight}, {KeyUnknown}, Ch('q')}},
      {"escape then x", {"\x1bx"}, {{KeyEscape}, Ch('x')}},
      {"escape escape", {"\x1b\x1b[A"}, {{KeyEscape}, {KeyUp}}},
      {"escape at end", {"\x1b"}, {{KeyEscape}}},
      {"controls and 255", {"\x01\x1f\xFF"}, {{KeyUnknown}, {KeyUnknown}, {KeyUnknown}}},
      {"nul", {std::string("\0", 1)}, {{KeyUnknown}}},
  };
  for (const Case& c : cases) {
    FakeConn conn(c.in);
    Terminal t(conn, 1);
    EXPECT_EQ(Keys(t), c.want) << c.name;
    EXPECT_TRUE(conn.writes.empty()) << c.name;
  }
}

// The keys of full-screen editing, in the forms VT, xterm and PuTTY send.
TEST(Terminal, ReadEditorKey) {
  using K = std::vector<Key>;
  const Key ctrl_z{KeyControl, 26};
  struct Case {
    const char* name;
    std::string in;
    K want;
  } cases[] = {
      {"vt forms", "\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
       {{KeyHome}, {KeyEnd}, {KeyPageUp}, {KeyPageDown}, {KeyInsert}, {KeyDelete}}},
      {"xterm forms", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[7~\x1b[8~",
       {{KeyHome}, {KeyEnd}, {KeyHome}, {KeyEnd}, {KeyHome}, {KeyEnd}}},
      {"arrows, plain, application and with modifiers", "\x1b[A\x1bOB\x1b[1;5C\x1b[D",
       {{KeyUp}, {KeyDown}, {KeyRight}, {KeyLeft}}},
      {"unknown sequences are consumed", "\x1b[99~\x1b[Zq", {{KeyUnknown}, {KeyUnknown}, Ch('q')}},
      {"control keys", "\x1a\x11\t", {ctrl_z, {KeyControl, 17}, {KeyControl, 9}}},
      {"enter, backspace, chars", "\r\na\x7f\x82", {{KeyEnter}, Ch('a'), {KeyBackspace}, Ch('\x82')}},
      {"escape then a key", "\x1bx", {{KeyEscape}, Ch('x')}},
  };
  for (const Case& c : cases) {
    testing::FakeConn conn({c.in});
    Terminal t(conn, 1);
    K got;
    for (Result<Key> k = t.ReadEditorKey(); k.ok(); k = t.ReadEditorKey()) got.push_back(*k);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Escape alone: nothing follows in time, so it is the key itself.
  testing::FakeConn conn({"\x1b"}, /*wait_for_input=*/true);
  Terminal t(conn, 1);
  EXPECT_EQ(*t.ReadEditorKey(), Key{KeyEscape});
  conn.Feed("[A");
  EXPECT_EQ(*t.ReadEditorKey(), Ch('['));
}

// Keys the two readers give for the same input, read until it ends (the
// editor's reader over a connection that can bound its reads).
std::vector<Key> MenuKeys(const std::string& in) {
  FakeConn conn({in});
  Terminal t(conn, 1);
  return Keys(t);
}
std::vector<Key> EditorKeys(const std::string& in) {
  testing::FakeConn conn({in});
  Terminal t(conn, 1);
  std::vector<Key> got;
  for (Result<Key> k = t.ReadEditorKey(); k.ok(); k = t.ReadEditorKey()) got.push_back(*k);
  return got;
}

// Where the menu reader and the editor's reader part: the editor reads
// control keys and ESC O, and ends on a hang-up right after Escape; both read
// a parameterised sequence whole, as one key.
TEST(Terminal, MenuAndEditorKeysSideBySide) {
  using K = std::vector<Key>;
  struct Case {
    const char* name;
    std::string in;
    K menu;
    K editor;
  } cases[] = {
      {"chars", "a\x80\xFE", {Ch('a'), Ch('\x80'), Ch('\xFE')}, {Ch('a'), Ch('\x80'), Ch('\xFE')}},
      {"255", "\xFF", {{KeyUnknown}}, {{KeyUnknown}}},
      {"control", "\x01\t", {{KeyUnknown}, {KeyUnknown}}, {{KeyControl, 1}, {KeyControl, 9}}},
      {"nul", std::string("\0", 1), {{KeyUnknown}}, {{KeyControl, 0}}},
      {"enter and backspace",
       "\r\b\x7f",
       {{KeyEnter}, {KeyBackspace}, {KeyBackspace}},
       {{KeyEnter}, {KeyBackspace}, {KeyBackspace}}},
      {"arrows", "\x1b[A\x1b[D", {{KeyUp}, {KeyLeft}}, {{KeyUp}, {KeyLeft}}},
      {"application arrow", "\x1bOA", {{KeyEscape}, Ch('O'), Ch('A')}, {{KeyUp}}},
      {"home", "\x1b[H", {{KeyHome}}, {{KeyHome}}},
      {"page up", "\x1b[5~", {{KeyPageUp}}, {{KeyPageUp}}},
      {"modified arrow", "\x1b[1;5C", {{KeyRight}}, {{KeyRight}}},
      {"unknown final", "\x1b[Zq", {{KeyUnknown}, Ch('q')}, {{KeyUnknown}, Ch('q')}},
      {"escape then x", "\x1bx", {{KeyEscape}, Ch('x')}, {{KeyEscape}, Ch('x')}},
      {"escape escape", "\x1b\x1b[B", {{KeyEscape}, {KeyDown}}, {{KeyEscape}, {KeyDown}}},
      {"escape at end", "\x1b", {{KeyEscape}}, {}},
      {"escape bracket at end", "\x1b[", {}, {}},
      {"escape bracket digit at end", "\x1b[5", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MenuKeys(c.in), c.menu) << c.name;
    EXPECT_EQ(EditorKeys(c.in), c.editor) << c.name;
  }
  // Every input of up to three bytes from these: the readers agree exactly
  // where none of the differences above is in it.
  const std::string bytes("\x00\x01\b\r\n\x1b[OAH5;~x\x7f\xFF", 16);
  const auto parts = [](const std::string& in) {
    for (size_t i = 0; i < in.size(); i++) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (b == 27) {
        if (i + 1 == in.size() || in[i + 1] == 'O') return true;
        if (in[i + 1] == '[') return false;  // the rest is one sequence to both
        continue;
      }
      // CR NUL is one Enter (unless that CR ended an LF's Enter).
      const bool swallowed = b == 0 && i > 0 && in[i - 1] == '\r' && (i < 2 || in[i - 2] != '\n');
      if (b < 32 && b != '\b' && b != '\r' && b != '\n' && !swallowed) return true;
    }
    return false;
  };
  int compared = 0;
  for (const char a : bytes) {
    for (const char b : bytes) {
      for (const char c : bytes) {
        for (const std::string& in : {std::string{a}, std::string{a, b}, std::string{a, b, c}}) {
          EXPECT_EQ(MenuKeys(in) == EditorKeys(in), !parts(in)) << ::testing::PrintToString(in);
          compared++;
        }
      }
    }
  }
  EXPECT_EQ(compared, 3 * 16 * 16 * 16);
}

TEST(Terminal, ReadKeyErrorInsideArrowSequence) {
  FakeConn conn({"\x1b["});
  Terminal t(conn, 1);
  Result<Key> k = t.ReadKey();
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(Is(k.error(), ErrEOF));
}

TEST(Terminal, ReadLine) {
  struct Case {
    const char* name;
    std::deque<std::string> in;
    Masked masked;
    std::string line;
    std::string echo;
  } cases[] = {
      {"cr lf", {"abc\r\n"}, Masked::kNo, "abc", "abc\r\n"},
      {"lf", {"abc\n"}, Masked::kNo, "abc", "abc\r\n"},
      {"byte by byte", {"a", "b", "\r"}, Masked::kNo, "ab", "ab\r\n"},
      {"backspace at start writes nothing",
       {"\b\x7f"
        "a\r"},
       Masked::kNo,
       "a",
       "a\r\n"},
      {"backspace erases",
       {"ab\bc\x7f\x7f"
        "d\r"},
       Masked::kNo,
       "d",
       "ab\b \bc\b \b\b \bd\r\n"},
      {"masked", {"s3cr\x82t\r"}, Masked::kYes, "s3cr\x82t", "******\r\n"},
      {"controls and 255 ignored", {"a\x01\x1b\xFF\tb\r"}, Masked::kNo, "ab", "ab\r\n"},
      {"high bytes kept", {"caf\x82 \xFE\r"}, Masked::kNo, "caf\x82 \xFE", "caf\x82 \xFE\r\n"},
      {"empty", {"\r\n"}, Masked::kNo, "", "\r\n"},
      {"spaces kept", {"  x  \r"}, Masked::kNo, "  x  ", "  x  \r\n"},
  };
  for (const Case& c : cases) {
    FakeConn conn(c.in);
    Terminal t(conn, 1);
    Result<std::string> line = t.ReadLine(c.masked);
    ASSERT_TRUE(line.ok()) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
    EXPECT_EQ(conn.Written(), c.echo) << c.name;
    // Each echo is its own write.
    for (const auto& w : conn.writes) {
      EXPECT_TRUE(w.size() == 1 || w == "\b \b" || w == "\r\n") << c.name << ": " << w;
    }
  }
}

TEST(Terminal, LineEndsDoNotLeakIntoNextRead) {
  for (std::string end : {std::string("\r\n"), std::string("\r\0", 2)}) {
    FakeConn conn({"abc" + end + "x", "yz" + end});
    Terminal t(conn, 1);
    EXPECT_EQ(*t.ReadLine(), "abc");
    EXPECT_EQ(*t.ReadKey(), Ch('x'));
    EXPECT_EQ(*t.ReadLine(), "yz");
    EXPECT_FALSE(t.ReadKey().ok());  // the LF or NUL was swallowed, input ended
  }
}

// What a program that takes the connection over (a door, a transfer) reads
// after the caller chose it with "1" and a line end: the caller's next line,
// never the rest of the line end; keys typed right behind it come first.
TEST(Terminal, HandOverConsumesTheChoicesLineEnd) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::deque<std::string> in;
    std::string held;  // what HandOver gives the program to read first
    std::string next;  // what the program then reads from the connection
  } cases[] = {
      {"cr lf", {"1\r\nhello\r\n"}, "", "hello\r\n"},
      {"cr nul", {"1\r" + nul + "hello\r" + nul}, "", "hello\r" + nul},
      {"lf cr", {"1\n\rhello\n\r"}, "", "hello\n\r"},
      {"line end split from its rest", {"1\r", "\n", "hello\r\n"}, "", "hello\r\n"},
      {"bare cr, then a key", {"1\r", "x"}, "x", ""},
      {"bare lf, then a key", {"1\n", "x"}, "x", ""},
      {"two enters: the second is the program's", {"1\r\n\r\n"}, "", "\r\n"},
  };
  for (const Case& c : cases) {
    testing::FakeConn conn(c.in, /*wait_for_input=*/true);
    Terminal t(conn, 1);
    ASSERT_EQ(*t.ReadLine(), "1") << c.name;
    EXPECT_EQ(t.HandOver(), c.held) << c.name;
    conn.Feed("!");  // the end of what the test sends
    std::string next;
    char buf[64];
    while (next.empty() || next.back() != '!') {
      Result<size_t> n = conn.Read(buf);
      ASSERT_TRUE(n.ok()) << c.name;
      next.append(buf, *n);
    }
    next.pop_back();
    EXPECT_EQ(next, c.next) << c.name;
  }
}

TEST(Terminal, HandOverAfterASingleKey) {
  // A list's D starts a download: the Enter a line-mode client sends behind
  // it is not the transfer's; a key of its own is.
  for (const std::string& behind : {std::string("\r\n"), std::string("\r\0", 2)}) {
    testing::FakeConn conn({"d" + behind + "x"}, /*wait_for_input=*/true);
    Terminal t(conn, 1);
    ASSERT_EQ(*t.ReadKey(), Ch('d'));
    EXPECT_EQ(t.HandOver(), "");
    char c;
    ASSERT_EQ(*conn.Read(std::span<char>(&c, 1)), 1u);
    EXPECT_EQ(c, 'x');
  }
  testing::FakeConn conn({"dx"}, /*wait_for_input=*/true);
  Terminal t(conn, 1);
  ASSERT_EQ(*t.ReadKey(), Ch('d'));
  EXPECT_EQ(t.HandOver(), "x");
}

TEST(Terminal, HandOverWithoutALineEndToFinish) {
  // Nothing to wait for: the program gets what the terminal holds at once.
  testing::FakeConn conn({}, /*wait_for_input=*/true);
  Terminal t(conn, 1);
  t.PushBack("ab");
  EXPECT_EQ(t.HandOver(), "ab");
  // A client that ends lines with a bare CR and types nothing more: the
  // wait ends without a byte.
  conn.Feed("1\r");
  ASSERT_EQ(*t.ReadLine(), "1");
  EXPECT_EQ(t.HandOver(), "");
  // Keys a UTF-8 caller typed that the terminal holds go to the program as CP437.
  conn.Feed("\xc3\xa9\r\n");
  t.SetCharset(Charset::kUTF8);
  ASSERT_EQ(*t.ReadKey(), Ch('\x82'));
  ASSERT_EQ(t.ReadKey()->Type, KeyEnter);
  t.Retype("\xc3\xa8");
  EXPECT_EQ(t.HandOver(), "\x8a");
}

// A menu answered with a single key: the Enter a line-mode client sends
// behind it (in any of its forms) is not the next prompt's input.
TEST(Terminal, LineEndBehindASingleKeyIsNotInput) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::deque<std::string> in;
    std::string line;  // what the next prompt reads
  } cases[] = {
      {"key alone", {"F", "abc\r\n"}, "abc"},
      {"cr lf behind", {"F\r\nabc\r\n"}, "abc"},
      {"cr nul behind", {"F\r" + nul + "abc\r" + nul}, "abc"},
      {"lf cr behind", {"F\n\rabc\n\r"}, "abc"},
      {"bare cr behind", {"F\r", "abc\r"}, "abc"},
      {"only one line end", {"F\r\n\r\n"}, ""},
      {"a key behind is input", {"Fx\r\n"}, "x"},
  };
  for (const Case& c : cases) {
    testing::FakeConn conn(c.in, /*wait_for_input=*/true);
    Terminal t(conn, 1);
    ASSERT_EQ(*t.ReadKey(), Ch('F')) << c.name;
    t.EndAnswerWithKey();
    Result<std::string> line = t.ReadLine();
    ASSERT_TRUE(line.ok()) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
  }
}

TEST(Terminal, ReadLineErrors) {
  FakeConn conn({"ab"});
  Terminal t(conn, 1);
  Result<std::string> line = t.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(Is(line.error(), ErrEOF));

  FakeConn broken({"ab\r"});
  broken.fail_writes = true;
  Terminal u(broken, 1);
  line = u.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Text(), "write: broken pipe");
}

TEST(Terminal, PushBack) {
  FakeConn conn({"z"});
  Terminal t(conn, 1);
  t.PushBack("ab");
  t.PushBack("c\r");
  EXPECT_EQ(Keys(t), (std::vector<Key>{Ch('a'), Ch('b'), Ch('c'), {KeyEnter}, Ch('z')}));
}

TEST(Terminal, PrintUsesCRLF) {
  FakeConn conn;
  Terminal t(conn, 1);
  ASSERT_TRUE(t.Print("a\nb\r\nc").ok());
  ASSERT_TRUE(t.Println("d\re").ok());
  EXPECT_EQ(conn.writes, (std::vector<std::string>{"a\r\nb\r\nc", "d\re\r\n"}));
  conn.fail_writes = true;
  EXPECT_TRUE(t.Print("x").failed());
}

TEST(Terminal, WidthAndHeight) {
  struct Case {
    std::pair<int, int> size;
    int width, height;
  } cases[] = {
      {{80, 24}, 79, 24}, {{132, 50}, 79, 50}, {{40, 20}, 39, 20}, {{0, 0}, 79, 24},
      {{1, 1}, 1, 1},     {{2, -3}, 1, 24},    {{81, 25}, 79, 25}, {{-5, 65535}, 79, 65535},
  };
  for (const Case& c : cases) {
    FakeConn conn;
    conn.size = c.size;
    Terminal t(conn, 1);
    EXPECT_EQ(t.Width(), c.width) << c.size.first;
    EXPECT_EQ(t.Height(), c.height) << c.size.second;
  }
}

TEST(Terminal, TimeInCallersZone) {
  FakeConn conn;
  Terminal t(conn, 1);
  const auto instant = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20Z
  EXPECT_EQ(t.Time(instant).Format("%Y-%m-%d %H:%M %Z"), "2023-11-14 22:13 UTC");
  cctz::time_zone berlin;
  ASSERT_TRUE(cctz::load_time_zone("Europe/Berlin", &berlin));
  t.SetLocation(berlin);
  const ZonedTime z = t.Time(instant);
  EXPECT_EQ(z.Instant, instant);
  EXPECT_EQ(z.Format("%Y-%m-%d %H:%M %Z"), "2023-11-14 23:13 CET");
  EXPECT_EQ(z.Civil(), cctz::civil_second(2023, 11, 14, 23, 13, 20));
}

TEST(Terminal, ReadLineDropsBytesBeyondItsLimit) {
  struct Case {
    std::string in;
    size_t limit;
    Masked masked;
    std::string want;
    std::string echoed;
  } cases[] = {
      {"abcdefghij\r", 5, Masked::kNo, "abcde", "abcde\r\n"},
      {"secretpassword\r", 4, Masked::kYes, "secr", "****\r\n"},
      // Room made by a backspace takes the next byte again.
      {"abcdef\by\r", 3, Masked::kNo, "aby", "abc\b \by\r\n"},
      {"xy\r", 0, Masked::kNo, "x", "x\r\n"},  // at least one byte
  };
  for (const Case& c : cases) {
    FakeConn conn({c.in});
    Terminal t(conn, 1);
    Result<std::string> line = t.ReadLine(c.masked, c.limit);
    ASSERT_TRUE(line.ok()) << c.in;
    EXPECT_EQ(*line, c.want) << c.in;
    std::string echoed;
    for (const auto& w : conn.writes) echoed += w;
    EXPECT_EQ(echoed, c.echoed) << c.in;
  }
  // A flood without a line end is consumed without being kept or echoed.
  std::deque<std::string> chunks(256, std::string(1024, 'x'));
  chunks.push_back("\r");
  FakeConn flood(std::move(chunks));
  Terminal t(flood, 1);
  EXPECT_EQ(*t.ReadLine(), std::string(Terminal::kDefaultLineLimit, 'x'));
  EXPECT_EQ(flood.writes.size(), Terminal::kDefaultLineLimit + 1);
}

TEST(Terminal, IdleLimitWarnsThenEndsTheRead) {
  using std::chrono::milliseconds;
  testing::FakeConn conn({}, /*wait_for_input=*/true);
  Terminal t(conn, 1);
  t.SetIdleLimit(milliseconds(300), milliseconds(150));
  Result<std::string> line = t.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(Is(line.error(), ErrIdle));
  EXPECT_TRUE(t.IdledOut());
  const std::string seen = conn.Written();
  const size_t warning = seen.find("Are you still there?");
  const size_t bye = seen.find("Idle time limit reached; disconnecting.");
  ASSERT_NE(warning, std::string::npos) << seen;
  ASSERT_NE(bye, std::string::npos) << seen;
  EXPECT_LT(warning, bye);

  // Input before the limit is read as usual; no limit means no warning.
  testing::FakeConn typing({"ok\r"}, true);
  Terminal u(typing, 1);
  u.SetIdleLimit(milliseconds(5000), milliseconds(1000));
  EXPECT_EQ(*u.ReadLine(), "ok");
  EXPECT_FALSE(u.IdledOut());
  EXPECT_EQ(typing.Written(), "ok\r\n");
}

// A terminal that may or may not say where its cursor is, optionally behind
// a client that passes its locale: input arrives as queued (reads wait for
// it until their deadline), writes are kept.
class ProbedConn final : public Conn, public ReadDeadliner, public LocaleHinter {
 public:
  ProbedConn(std::string term, std::string locale) : locale_(std::move(locale)) {
    inner.term = std::move(term);
  }
  Result<size_t> Read(std::span<char> buf) override { return inner.Read(buf); }
  Result<size_t> Write(std::string_view data) override { return inner.Write(data); }
  Error Close() override { return inner.Close(); }
  std::string RemoteAddr() const override { return inner.RemoteAddr(); }
  std::string TermType() const override { return inner.TermType(); }
  std::pair<int, int> WindowSize() const override { return inner.WindowSize(); }
  std::string Protocol() const override { return "ssh"; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    inner.SetReadDeadline(t);
  }
  std::string ClientLocale() const override { return locale_; }

  testing::FakeConn inner{{}, /*wait_for_input=*/true};

 private:
  std::string locale_;
};

const std::string kProbe = "\r\xe0\xb8\xbf\x1b[6n\r\x1b[K";

TEST(Terminal, DetectCharset) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string term, locale;
    std::vector<std::string> answer;  // queued before the probe, one read each
    Charset want;
    bool asked;
    std::string typed;  // what the next line reads
  } cases[] = {
      {"utf-8 terminal", "xterm-256color", "", {"\x1b[12;2R"}, Charset::kUTF8, true, ""},
      {"drawn wide", "xterm", "", {"\x1b[1;3R"}, Charset::kUTF8, true, ""},
      {"cp437 terminal", "xterm", "", {"\x1b[12;4R"}, Charset::kCP437, true, ""},
      {"answer beats a utf-8 locale", "xterm", "C.UTF-8", {"\x1b[1;4R"}, Charset::kCP437, true, ""},
      {"no answer", "xterm", "", {}, Charset::kCP437, true, ""},
      {"no answer, utf-8 locale", "xterm", "en_US.utf8", {}, Charset::kUTF8, true, ""},
      {"no answer, other locale", "vt100", "de_CH.ISO-8859-1", {}, Charset::kCP437, true, ""},
      {"keys around a split answer",
       "xterm",
       "",
       {"ab\x1b[3;", "2Rcd\r"},
       Charset::kUTF8,
       true,
       "abcd"},
      {"utf-8 typed before the answer",
       "xterm",
       "",
       {"\xc3\xa9\x1b[3;2R\r"},
       Charset::kUTF8,
       true,
       "\x82"},
      {"syncterm is not asked", "SyncTERM", "en_US.UTF-8", {"x\r"}, Charset::kCP437, false, "x"},
      {"ansi-bbs is not asked", "ANSI-BBS", "", {}, Charset::kCP437, false, ""},
      {"netrunner is not asked", "NetRunner 2.0", "", {}, Charset::kCP437, false, ""},
      {"no terminal type, not asked", "unknown", "C.UTF-8", {}, Charset::kCP437, false, ""},
  };
  for (const Case& c : cases) {
    ProbedConn conn(c.term, c.locale);
    for (const auto& a : c.answer) conn.inner.Feed(a);
    Terminal t(conn, 1);
    Result<CharsetDetection> got = t.DetectCharset(milliseconds(100));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->Found, c.want) << c.name << ": " << got->Why;
    EXPECT_EQ(t.DetectedCharset(), c.want) << c.name;
    EXPECT_EQ(conn.inner.Written(), c.asked ? kProbe : "") << c.name;
    if (!c.typed.empty() || c.asked) {
      t.SetCharset(got->Found);
      conn.inner.Feed("\r");
      Result<std::string> line = t.ReadLine();
      ASSERT_TRUE(line.ok()) << c.name;
      EXPECT_EQ(*line, c.typed) << c.name;
    }
  }
}

TEST(Terminal, LateCursorReportNeverReachesAPrompt) {
  ProbedConn conn("xterm", "");
  Terminal t(conn, 1);
  ASSERT_EQ(t.DetectCharset(std::chrono::milliseconds(20))->Found, Charset::kCP437);
  // Arrow keys and lone escapes still pass; the one report is dropped, and
  // only the first one (a later one is read whole, as an unknown key).
  conn.inner.Feed("\x1b[A\x1b[1;");
  conn.inner.Feed("4R\x1b[5;5R\x1bx");
  (void)conn.inner.Close();  // the input ends after what was queued
  EXPECT_EQ(Keys(t), (std::vector<Key>{{KeyUp}, {KeyUnknown}, {KeyEscape}, Ch('x')}));
}

TEST(Terminal, ConnectionsWithoutDeadlinesAreNotAsked) {
  FakeConn conn({"x"});
  Terminal t(conn, 1);
  auto got = t.DetectCharset();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Found, Charset::kCP437);
  EXPECT_TRUE(conn.writes.empty());
}

TEST(Terminal, Utf8CallerGetsCharactersAndTypesCP437) {
  FakeConn conn({"caf\xc3", "\xa9 \xe2\x82\xac \xe6\x97\xa5\x7f!\r", "\xc3\xa9\r"});
  Terminal t(conn, 1);
  t.SetCharset(Charset::kUTF8);
  // Box lines, a colour, an accented letter, control bytes as they are.
  ASSERT_TRUE(t.Print("\xc9\xcd\xbb\x1b[1;31m\x82\x07\n").ok());
  EXPECT_EQ(conn.Written(), "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\x1b[1;31m\xc3\xa9\x07\r\n");
  conn.writes.clear();
  // A character split across reads, a stand-in, one without a CP437 form
  // (erased again with one backspace, as it takes one column).
  Result<std::string> line = t.ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "caf\x82 EUR !");
  EXPECT_EQ(conn.Written(), "caf\xc3\xa9 EUR ?\b \b!\r\n");
  // Back to CP437: the bytes as they are again.
  t.SetCharset(Charset::kCP437);
  conn.writes.clear();
  EXPECT_EQ(*t.ReadLine(), "\xc3\xa9");
  EXPECT_EQ(conn.Written(), "\xc3\xa9\r\n");
}

TEST(Terminal, RetypedBytesComeAfterWhatWaitsAndAreDecoded) {
  FakeConn conn({"\xc3"});
  Terminal t(conn, 1);
  t.SetCharset(Charset::kUTF8);
  t.PushBack("a");
  t.Retype("\xc3\xa9z");
  EXPECT_EQ(Keys(t), (std::vector<Key>{Ch('a'), Ch('\x82'), Ch('z')}));
}

TEST(Terminal, BBSTerminalTypes) {
  for (const char* yes :
       {"syncterm", "SyncTERM", "ANSI", "ansi-bbs", "PC-ANSI", "NetRunner", "cterm", " ansi "}) {
    EXPECT_TRUE(IsBBSTerminal(yes)) << yes;
  }
  for (const char* no : {"xterm-256color", "screen", "tmux-256color", "vt100", "linux", "unknown",
                         "", "ansi-256color", "xterm-ansi"}) {
    EXPECT_FALSE(IsBBSTerminal(no)) << no;
  }
}

// A reader's keys from item 1 of 0..2, scrolled to line 3 of 0..5: Page
// Up/Down move between items as Left/Right do.
TEST(Terminal, ReaderKeys) {
  struct Case {
    Key key;
    ReaderKey want;
    int index, offset;
  } cases[] = {
      {{KeyPageUp}, ReaderKey::kMoved, 0, 0},   {{KeyLeft}, ReaderKey::kMoved, 0, 0},
      {{KeyPageDown}, ReaderKey::kMoved, 2, 0}, {{KeyRight}, ReaderKey::kMoved, 2, 0},
      {{KeyUp}, ReaderKey::kMoved, 1, 2},       {{KeyDown}, ReaderKey::kMoved, 1, 4},
      {{KeyHome}, ReaderKey::kOther, 1, 3},     {Ch('q'), ReaderKey::kQuit, 1, 3},
  };
  for (const Case& c : cases) {
    int index = 1, offset = 3;
    EXPECT_EQ(ApplyReaderKey(c.key, index, offset, 5, 2), c.want) << int(c.key.Type);
    EXPECT_EQ(index, c.index) << int(c.key.Type);
    EXPECT_EQ(offset, c.offset) << int(c.key.Type);
  }
  int index = 2, offset = 0;
  EXPECT_EQ(ApplyReaderKey({KeyPageDown}, index, offset, 5, 2), ReaderKey::kPastLast);
}

}  // namespace
}  // namespace quorvalis::bbs
