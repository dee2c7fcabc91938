/*
 * Checks the Telnet session, the server around it and the stream scanner. The session tests feed
 * scripted bytes through an in-memory stream and compare the data, the replies and the learned
 * terminal type and window size. The server tests run a listener on a loopback port in its own
 * thread and talk to it over real sockets, with handlers that report what they saw either to the
 * client or through atomics. The scanner tests call the parser directly, varying where the input
 * is cut.
 */
#include "telnet/telnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/net.h"
#include "testing/testing.h"

namespace quorvalis::telnet {
namespace {

using namespace std::chrono_literals;

// Input arrives in the given chunks (one per read), then EOF. Writes are kept.
class FakeStream final : public Stream {
 public:
  // Each Read serves at most one chunk, so the deque decides where the session's reads are cut;
  // what does not fit the buffer stays at the front for the next call. Chunks should not be empty,
  // because the session takes a read of zero bytes as the end of the stream. SetReadDeadline keeps
  // its do-nothing default, so a wait on this stream ends by input or EOF and not by time.
  explicit FakeStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) return Error(ErrEOF);
    std::string& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    writes->push_back(std::string(data));
    return data.size();
  }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return "127.0.0.1:1234"; }

  // Shared, so a test can take a copy before it moves the stream into a Session and still see the
  // writes afterwards. One element is one Write call.
  std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();

 private:
  std::deque<std::string> chunks_;
};

// Builds the string byte by byte, so zeros inside it are kept where a C string literal would end
// at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Written as plain numbers, not with the scanner's constants, so a changed constant makes the
// comparison fail. In order: WILL SGA, WILL ECHO, DO NAWS, DO TTYPE, WILL BINARY.
const std::string kInitial =
    B({0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFD, 0x1F, 0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x00});

struct Outcome {
  std::string data;     // every data byte read until EOF
  std::string replies;  // everything written after the initial negotiation
  std::string term;
  std::pair<int, int> size;
};

// Runs one session from negotiation to EOF and gathers what came of it. The type and size are read
// at the end, so they are the last ones learned.
Outcome RunSession(std::deque<std::string> chunks) {
  auto stream = std::make_unique<FakeStream>(std::move(chunks));
  auto writes = stream->writes;
  Session s(std::move(stream));
  EXPECT_TRUE(s.NegotiateInitial().ok());
  Outcome o;
  char buf[64];
  for (;;) {
    Result<size_t> n = s.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      break;
    }
    EXPECT_GT(*n, 0u);
    o.data.append(buf, *n);
  }
  EXPECT_EQ(writes->at(0), kInitial);
  // Element 0 is the opening negotiation. The rest are joined, so the cases compare the reply
  // bytes and not how they were divided into writes.
  for (size_t i = 1; i < writes->size(); ++i) o.replies += writes->at(i);
  o.term = s.TermType();
  o.size = s.WindowSize();
  return o;
}

TEST(Session, InitialNegotiationIsFifteenBytesInOneWrite) {
  auto stream = std::make_unique<FakeStream>(std::deque<std::string>{});
  auto writes = stream->writes;
  Session s(std::move(stream));
  ASSERT_TRUE(s.NegotiateInitial().ok());
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ(writes->at(0), kInitial);
  EXPECT_EQ(s.TermType(), "unknown");
  EXPECT_EQ(s.WindowSize(), (std::pair<int, int>{80, 24}));
  EXPECT_EQ(s.Protocol(), "telnet");
}

TEST(Session, Commands) {
  // Cases that leave out term and size keep the defaults below, and so also check that nothing was
  // learned. In "naws with escaped 255" the payload becomes 0 255 0 24, which reads as 255x24. In
  // "wont then will naws" the WONT clears what the opening negotiation had set, so the WILL that
  // follows counts as a change and gets a DO.
  struct Case {
    const char* name;
    std::string in;
    std::string data;
    std::string replies;
    std::string term = "unknown";
    std::pair<int, int> size = {80, 24};
  } cases[] = {
      {"escaped 255", B({'a', kIAC, kIAC, 'b'}),
       "a\xFF"
       "b",
       ""},
      {"naws", B({kIAC, kSB, 31, 0, 0x84, 0, 0x32, kIAC, kSE}), "", "", "unknown", {132, 50}},
      {"naws with escaped 255",
       B({kIAC, kSB, 31, 0, kIAC, kIAC, 0, 24, kIAC, kSE}),
       "",
       "",
       "unknown",
       {255, 24}},
      {"naws too short", B({kIAC, kSB, 31, 0, 0x84, 0, kIAC, kSE, 'x'}), "x", ""},
      {"naws zero", B({kIAC, kSB, 31, 0, 0, 0, 0, kIAC, kSE}), "", "", "unknown", {0, 0}},
      {"ttype", B({kIAC, kSB, 24, 0, 'A', 'N', 'S', 'I', kIAC, kSE}), "", "", "ANSI"},
      {"ttype case kept", B({kIAC, kSB, 24, 0, 'x', 't', 'E', 'r', 'm', kIAC, kSE}), "", "", "xtErm"},
      {"ttype send ignored", B({kIAC, kSB, 24, 1, kIAC, kSE}), "", ""},
      {"ttype empty payload", B({kIAC, kSB, 24, kIAC, kSE, 'z'}), "z", ""},
      {"iac and stray byte in payload", B({kIAC, kSB, 24, 0, 'a', kIAC, 'q', 'b', kIAC, kSE}), "", "",
       "a\xFF"
       "b"},
      {"other option payload discarded", B({kIAC, kSB, 5, 1, 2, 3, kIAC, kSE, 'k'}), "k", ""},
      {"do status refused once", B({kIAC, kDo, 5, kIAC, kDo, 5}), "", B({kIAC, kWont, 5})},
      {"will echo accepted", B({kIAC, kWill, 1}), "", B({kIAC, kDo, 1})},
      {"will binary refused once", B({kIAC, kWill, 0, kIAC, kWill, 0}), "", B({kIAC, kDont, 0})},
      {"will ttype asks once, no second do", B({kIAC, kWill, 24, kIAC, kWill, 24}), "",
       B({kIAC, kSB, 24, 1, kIAC, kSE})},
      {"will naws not answered again", B({kIAC, kWill, 31}), "", ""},
      {"wont then will naws", B({kIAC, kWont, 31, kIAC, kWill, 31}), "", B({kIAC, kDo, 31})},
      {"do binary already on", B({kIAC, kDo, 0, kIAC, kDo, 1, kIAC, kDo, 3}), "", ""},
      {"dont echo then do echo", B({kIAC, kDont, 1, kIAC, kDont, 1, kIAC, kDo, 1}), "",
       B({kIAC, kWont, 1, kIAC, kWill, 1})},
      {"dont unknown option silent", B({kIAC, kDont, 5}), "", ""},
      {"wont unknown option silent", B({kIAC, kWont, 77}), "", ""},
      {"nop and ga ignored", B({'a', kIAC, 241, 'b', kIAC, 249, 'c'}), "abc", ""},
      {"stray command byte ignored", B({kIAC, 7, 'x'}), "x", ""},
  };
  for (const Case& c : cases) {
    // Whole, and split into single bytes: chunking must not change anything.
    std::deque<std::string> bytes;
    // One-byte chunks force a refill of the session's buffer before every byte, so the scanner has
    // to carry its state across reads at each point of a command.
    for (char ch : c.in) bytes.emplace_back(1, ch);
    for (auto chunks : {std::deque<std::string>{c.in}, bytes}) {
      const Outcome o = RunSession(chunks);
      EXPECT_EQ(o.data, c.data) << c.name;
      EXPECT_EQ(o.replies, c.replies) << c.name;
      EXPECT_EQ(o.term, c.term) << c.name;
      EXPECT_EQ(o.size, c.size) << c.name;
    }
  }
}

TEST(Session, AwaitTermTypeStopsOnceItIsKnownOrRefused) {
  // In "told" the x is set aside during the wait and yz is still in the session's buffer when the
  // wait ends, so reading xyz shows that the two are joined in order. In "refused" the WONT ends
  // the wait before the a behind it is looked at.
  struct Case {
    const char* name;
    std::deque<std::string> in;
    std::string term;
    std::string data;  // every data byte read afterwards, typed during the wait first
  } cases[] = {
      {"told",
       {"x", B({kIAC, kWill, 24}),
        B({kIAC, kSB, 24, 0, 'S', 'y', 'n', 'c', 'T', 'E', 'R', 'M', kIAC, kSE}) + "yz"},
       "SyncTERM",
       "xyz"},
      {"refused", {B({kIAC, kWont, 24}) + "a", "b"}, "unknown", "ab"},
      {"escaped 255 typed meanwhile", {B({kIAC, kIAC, kIAC, kWont, 24, 'q'})}, "unknown", "\xFFq"},
      {"nothing said (the stream ends)", {"k"}, "unknown", "k"},
  };
  for (const Case& c : cases) {
    auto stream = std::make_unique<FakeStream>(c.in);
    auto writes = stream->writes;
    Session s(std::move(stream));
    ASSERT_TRUE(s.NegotiateInitial().ok());
    Error err = s.AwaitTermType(std::chrono::steady_clock::now() + 1s);
    // EOF is allowed because the last case runs out of input while still waiting; its k must be
    // readable all the same.
    EXPECT_TRUE(err.ok() || Is(err, ErrEOF)) << c.name << ": " << err.Text();
    EXPECT_EQ(s.TermType(), c.term) << c.name;
    std::string data;
    char buf[64];
    for (Result<size_t> n = s.Read(buf); n.ok(); n = s.Read(buf)) data.append(buf, *n);
    EXPECT_EQ(data, c.data) << c.name;
  }
}

TEST(Session, ReadReturnsDataBeforeCommandAndWhatIsBuffered) {
  // The first chunk gives two reads, since its command ends one after "ab". The third chunk is a
  // command alone, so the Read that meets it goes on to the next chunk and returns "g".
  Session s(std::make_unique<FakeStream>(
      std::deque<std::string>{"ab" + B({255, 251, 1}) + "cd", "ef", B({255, 241}), "g"}));
  char buf[16];
  std::vector<std::string> reads;
  for (;;) {
    Result<size_t> n = s.Read(buf);
    if (!n.ok()) break;
    reads.emplace_back(buf, *n);
  }
  // The command after "ab" ends the first read; a command with nothing stored
  // before it does not end one.
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cd", "ef", "g"}));
}

TEST(Session, ReadFillsSmallBuffersWithoutLosingBytes) {
  // The first Read moves all three bytes into the session's buffer and hands out one; the other
  // two have to come from there, as the stream has nothing more.
  Session s(std::make_unique<FakeStream>(std::deque<std::string>{"xyz"}));
  char one;
  std::string got;
  while (true) {
    Result<size_t> n = s.Read(std::span<char>(&one, 1));
    if (!n.ok()) break;
    got.append(&one, *n);
  }
  EXPECT_EQ(got, "xyz");
}

TEST(Session, ErrorAfterDataIsReportedOnTheNextRead) {
  // The connection ends in the middle of a command: the data comes first.
  Session s(std::make_unique<FakeStream>(std::deque<std::string>{"ab" + B({255})}));
  char buf[16];
  Result<size_t> n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ab");
  n = s.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrEOF));
}

TEST(Session, WriteEscapesIacUnlessRaw) {
  auto stream =
      std::make_unique<FakeStream>(std::deque<std::string>{B({0xFF, 0xFF, 0xFF, 0xFB, 0x01, 'q'})});
  auto writes = stream->writes;
  Session s(std::move(stream));
  // The literal is split because a hex escape takes every hex digit after it: "\xFFb" would be
  // read as a single escape and not as 0xFF followed by b.
  Result<size_t> n = s.Write(
      "a\xFF"
      "b");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(writes->back(),
            "a\xFF\xFF"
            "b");
  s.SetRawMode(true);
  EXPECT_TRUE(s.Raw());
  n = s.Write("\xFF");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(writes->back(), "\xFF");
  char buf[16];
  // In raw mode with an empty buffer, Read fills the caller's buffer straight from the stream, so
  // the doubled 0xFF stays doubled and the scanner sees nothing.
  n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), B({0xFF, 0xFF, 0xFF, 0xFB, 0x01, 'q'}));
  EXPECT_EQ(writes->size(), 2u);  // no answer to the kWill ECHO passed through
}

TEST(Session, RawModeHandsOverBufferedBytes) {
  // Bytes already buffered when raw mode starts are not lost or reinterpreted.
  Session s(std::make_unique<FakeStream>(std::deque<std::string>{"a" + B({255, 255}) + "b"}));
  char one;
  // The one-byte buffer stops this Read after the a, leaving 255 255 b in the session's buffer.
  // The raw Read below copies those three bytes as they are; the scanner would have made them two.
  ASSERT_TRUE(s.Read(std::span<char>(&one, 1)).ok());
  EXPECT_EQ(one, 'a');
  s.SetRaw(true);
  char buf[16];
  Result<size_t> n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), B({255, 255}) + "b");
}

// Feeds a subnegotiation that never ends (up to a limit) through the session.
class EndlessStream final : public Stream {
 public:
  // Serves head, then total copies of fill, then tail, then EOF. The fill is produced on demand,
  // so a stream of megabytes needs no string of that size.
  EndlessStream(std::string head, char fill, size_t total, std::string tail)
      : head_(std::move(head)), fill_(fill), left_(total), tail_(std::move(tail)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!head_.empty()) return Take(head_, buf);
    if (left_ > 0) {
      const size_t n = std::min(left_, buf.size());
      std::fill_n(buf.data(), n, fill_);
      left_ -= n;
      return n;
    }
    if (!tail_.empty()) return Take(tail_, buf);
    return Error(ErrEOF);
  }
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return "x:1"; }

 private:
  static size_t Take(std::string& s, std::span<char> buf) {
    const size_t n = std::min(s.size(), buf.size());
    std::copy_n(s.data(), n, buf.data());
    s.erase(0, n);
    return n;
  }
  std::string head_;
  char fill_;
  size_t left_;
  std::string tail_;
};

TEST(Session, HugeSubnegotiationIsCapped) {
  // Four MiB of A inside one terminal type answer. Nothing is stored until the closing IAC SE, so
  // a single Read has to get through all of it before it returns "ok". The cap counts the leading
  // kTTypeIs byte too, which leaves 255 of the 256 places for the name.
  Session s(std::make_unique<EndlessStream>(B({255, 250, 24, 0}), 'A', size_t{4} << 20,
                                            B({255, 240}) + "ok"));
  char buf[16];
  Result<size_t> n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ok");
  EXPECT_EQ(s.TermType(), std::string(kMaxSubnegotiation - 1, 'A'));
}

TEST(Session, NawsFloodKeepsLastSize) {
  std::string flood;
  // Widths run from 1 to 200, so no byte of the size is 255 and none needs doubling. Each command
  // is 9 bytes and the session reads up to 4096 at a time, which is not a multiple of 9, so many
  // commands are cut across two reads.
  for (int i = 0; i < 100000; ++i) flood += B({255, 250, 31, 0, i % 200 + 1, 0, 30, 255, 240});
  flood += B({255, 250, 31, 0, 100, 0, 40, 255, 240}) + "x";
  Session s(std::make_unique<FakeStream>(std::deque<std::string>{flood}));
  char buf[4];
  Result<size_t> n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "x");
  EXPECT_EQ(s.WindowSize(), (std::pair<int, int>{100, 40}));
}

// Over real sockets: what a client sees and what the handler learns.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the test must wait for ListeningAddr before it can
  // dial. An ASSERT that fails here leaves Start, not the calling test.
  void Start(std::function<void(Session&)> handler, ConnServerOptions options = {}) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(handler), std::move(options));
    serve_ = std::jthread([this] { serve_result_ = server_->ListenAndServe(); });
    ASSERT_TRUE(testing::WaitFor([&] { return !server_->ListeningAddr().empty(); }));
  }
  // The 10 s read deadline turns a reply that never comes into a failed read, so the test does not
  // hang.
  std::unique_ptr<TcpConn> Dial() {
    Result<std::unique_ptr<TcpConn>> c =
        quorvalis::Dial(Context().WithTimeout(5s), server_->ListeningAddr());
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    return std::move(*c);
  }
  // TCP does not keep write boundaries, so a reply may arrive in pieces or run together with the
  // next one. Asking for an exact count takes just the bytes under test.
  static std::string ReadExactly(TcpConn& c, size_t n) {
    std::string s(n, '\0');
    Error err = c.ReadFull(std::span<char>(s.data(), n));
    EXPECT_TRUE(err.ok()) << err.Text();
    return s;
  }
  // The order matters: Shutdown makes ListenAndServe return, and assigning an empty jthread then
  // joins the thread. Without the join here, the thread could still be writing serve_result_,
  // which is declared last and so destroyed first.
  void TearDown() override {
    if (server_) server_->Shutdown();
    serve_ = {};
  }
  std::unique_ptr<Server> server_;
  std::jthread serve_;
  Error serve_result_;
};

TEST_F(ServerTest, SilentClientGetsNegotiationThenWelcome) {
  // The handler reads nothing before it writes, so it reports the defaults that the session was
  // constructed with.
  Start([](Session& s) {
    (void)s.Write("WELCOME " + s.TermType() + " " + std::to_string(s.WindowSize().first) + "x" +
                  std::to_string(s.WindowSize().second));
  });
  auto c = Dial();
  EXPECT_EQ(ReadExactly(*c, 15), kInitial);
  EXPECT_EQ(ReadExactly(*c, 21), "WELCOME unknown 80x24");
  // The handler returned: the server closes the connection.
  char b;
  Result<size_t> n = c->Read(std::span<char>(&b, 1));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrEOF));
}

TEST_F(ServerTest, LearnsWindowAndTerminalFromRawSocket) {
  Start([](Session& s) {
    char buf[64];
    std::string line;
    // Commands are handled in stream order as Read passes them, so once the newline is in hand,
    // the size and type sent ahead of it have been recorded.
    while (line.find('\n') == std::string::npos) {
      Result<size_t> n = s.Read(buf);
      if (!n.ok()) return;
      line.append(buf, *n);
    }
    auto [w, h] = s.WindowSize();
    (void)s.Write("got " + line.substr(0, line.find('\r')) + " term=" + s.TermType() +
                  " size=" + std::to_string(w) + "x" + std::to_string(h) + "\r\n\xFF");
  });
  auto c = Dial();
  EXPECT_EQ(ReadExactly(*c, 15), kInitial);
  ASSERT_TRUE(c->Write(B({255, 251, 31, 255, 251, 24,               // kWill NAWS, kWill TTYPE
                          255, 250, 31, 0, 132, 0, 50, 255, 240}))  // NAWS 132x50
                  .ok());
  // kWill TTYPE asks for the terminal type (and NAWS needs no second kDo).
  EXPECT_EQ(ReadExactly(*c, 6), B({255, 250, 24, 1, 255, 240}));
  ASSERT_TRUE(c->Write(B({255, 250, 24, 0, 'A', 'N', 'S', 'I', 255, 240}) + "hi\r\n").ok());
  // The handler sends one 0xFF at the end and the client must see two, as the session is not in
  // raw mode.
  const std::string want = "got hi term=ANSI size=132x50\r\n\xFF\xFF";
  EXPECT_EQ(ReadExactly(*c, want.size()), want);
}

TEST_F(ServerTest, ShutdownHangsUpIdleSessions) {
  std::atomic<bool> read_failed{false};
  Start([&](Session& s) {
    char buf[8];
    while (s.Read(buf).ok()) {
    }
    read_failed = true;
  });
  auto c = Dial();
  EXPECT_EQ(ReadExactly(*c, 15), kInitial);
  // Waits until the session is counted, so Shutdown finds a live one to hang up.
  ASSERT_TRUE(testing::WaitFor([&] { return server_->ActiveSessions() == 1; }));
  server_->Shutdown();
  // No waiting is needed: Shutdown returns after the session threads have ended, and the flag is
  // set before the handler returns.
  EXPECT_TRUE(read_failed);
  EXPECT_EQ(server_->ActiveSessions(), 0);
  // Joins the serving thread first, because it is the one that writes serve_result_.
  serve_ = {};
  EXPECT_TRUE(serve_result_.failed());
  EXPECT_EQ(serve_result_.Text().rfind("telnet: accept: ", 0), 0u) << serve_result_.Text();
}

TEST_F(ServerTest, ReadDeadlineEndsAWaitingRead) {
  Start([](Session& s) {
    // Goes through the interface, as code would that knows only ReadDeadliner. A read that times
    // out does not close the session, in contrast to a write, so the handler can still send its
    // answer.
    ReadDeadliner& d = s;
    d.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    char buf[8];
    Result<size_t> n = s.Read(buf);
    (void)s.Write(!n.ok() && Is(n.error(), ErrTimeout) ? "timeout" : "other");
  });
  auto c = Dial();
  EXPECT_EQ(ReadExactly(*c, 15), kInitial);
  EXPECT_EQ(ReadExactly(*c, 7), "timeout");
}

TEST_F(ServerTest, ClientThatStopsReadingIsHungUp) {
  // Output goes out from one thread while another waits for input, as with
  // a door's copiers: the stalled write hangs the session up, which ends
  // the waiting read too, and the slot is free again.
  ConnServerOptions options;
  options.write_timeout = [] { return 300ms; };
  std::atomic<bool> write_timed_out{false};
  std::atomic<bool> read_ended{false};
  Start(
      [&](Session& s) {
        // The jthread joins when the handler returns, so the handler cannot finish until the
        // blocked Read ends. The session count therefore drops to 0 only if the timed-out Write
        // really closed the stream under the reader.
        std::jthread reader([&] {
          char buf[64];
          while (s.Read(buf).ok()) {
          }
          read_ended = true;
        });
        // Written again and again until the buffers between the two ends are full and a Write
        // blocks for the whole 300 ms.
        const std::string screen(64 * 1024, 'x');
        Result<size_t> n = s.Write(screen);
        while (n.ok()) n = s.Write(screen);
        write_timed_out = Is(n.error(), ErrTimeout);
      },
      std::move(options));
  const std::string addr = server_->ListeningAddr();
  const int fd = testing::DialTinyWindow(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  TcpConn never_reads(fd);
  EXPECT_TRUE(testing::WaitFor([&] { return write_timed_out && read_ended; }));
  EXPECT_TRUE(testing::WaitFor([&] { return server_->ActiveSessions() == 0; }));
}

TEST(Server, ListenFailure) {
  // Holds the port for the length of the test, so the server's own attempt to listen on the same
  // address has to fail.
  Result<std::unique_ptr<TcpListener>> taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  Server server((*taken)->Addr(), [](Session&) {});
  Error err = server.ListenAndServe();
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.Text().rfind("telnet: listen " + (*taken)->Addr() + ": ", 0), 0u) << err.Text();
}

// The parser the session reads with, as pass-through code uses it: whatever
// the chunking, data and commands come apart the same way.
TEST(StreamScanner, SplitsDataFromCommandsAcrossAnyChunking) {
  struct Case {
    const char* name;
    std::string stream;
    std::string data;
    std::string commands;
  } cases[] = {
      {"plain", "abc", "abc", ""},
      {"escaped iac", B({'a', kIAC, kIAC, 'b'}), B({'a', kIAC, 'b'}), ""},
      {"two-byte command", B({'a', kIAC, 241, 'b'}), "ab", B({kIAC, 241})},
      {"negotiation with option 255", B({kIAC, kWill, 255, 'x'}), "x", B({kIAC, kWill, 255})},
      {"subnegotiation", B({kIAC, kSB, 24, 0, 'v', 't', kIAC, kSE, 'y'}), "y",
       B({kIAC, kSB, 24, 0, 'v', 't', kIAC, kSE})},
      {"iac iac inside subnegotiation", B({kIAC, kSB, 24, kIAC, kIAC, kIAC, kSE, 'z'}), "z",
       B({kIAC, kSB, 24, kIAC, kIAC, kIAC, kSE})},
      // The byte after kSB is the option, even 255 (EXOPL).
      {"extended option", B({kIAC, kSB, 255, 1, kIAC, kSE, 'q'}), "q", B({kIAC, kSB, 255, 1, kIAC, kSE})},
  };
  for (const auto& c : cases) {
    // Tries every chunk size from single bytes to the whole stream. When a chunk ends on an IAC,
    // that byte is not passed on yet; the next Split call must add it in front of the command or
    // count it as half of an escaped 0xFF.
    for (size_t chunk = 1; chunk <= c.stream.size(); chunk++) {
      StreamScanner scanner;
      std::string data, commands;
      for (size_t at = 0; at < c.stream.size(); at += chunk) {
        scanner.Split(std::string_view(c.stream).substr(at, chunk), commands,
                      [&](char b) { data.push_back(b); });
      }
      EXPECT_EQ(data, c.data) << c.name << " in chunks of " << chunk;
      EXPECT_EQ(commands, c.commands) << c.name << " in chunks of " << chunk;
      // Each case's stream ends outside a command, so a scanner that still believes it is in one
      // has lost its place.
      EXPECT_FALSE(scanner.InCommand()) << c.name;
    }
  }
}

TEST(StreamScanner, CompleteCommandsSayWhatTheyAre) {
  StreamScanner scanner;
  std::vector<Command> seen;
  for (char b : B({kIAC, kDo, 31, kIAC, kSB, 24, 0, 'a', kIAC, 'q', 'b', kIAC, kSE, kIAC, 241})) {
    if (scanner.Next(static_cast<unsigned char>(b)) == StreamByte::kCommandEnd) {
      // The copy is needed, as LastCommand returns a reference to the one command that the scanner
      // overwrites when the next begins.
      seen.push_back(scanner.LastCommand());
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].verb, kDo);
  EXPECT_EQ(seen[0].option, kOptNAWS);
  EXPECT_EQ(seen[1].verb, kSB);
  EXPECT_EQ(seen[1].option, kOptTType);
  EXPECT_EQ(seen[1].payload, B({0, 'a', kIAC, 'b'}));  // kIAC and a stray byte: one 0xFF
  EXPECT_EQ(seen[2].verb, 241);
}

}  // namespace
}  // namespace quorvalis::telnet
