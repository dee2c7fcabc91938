#include "bbs/terminal.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/net.h"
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
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {{KeyUp}, {KeyDown}, {KeyRight}, {KeyLeft}}},
      {"arrows split", {"\x1b", "[", "A"}, {{KeyUp}}},
      {"unknown sequence consumed", {"\x1b[Zq"}, {{KeyUnknown}, Ch('q')}},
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
  EXPECT_EQ(*t.ReadLine(), std::string(Terminal::defaultLineLimit, 'x'));
  EXPECT_EQ(flood.writes.size(), Terminal::defaultLineLimit + 1);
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

}  // namespace
}  // namespace quorvalis::bbs
