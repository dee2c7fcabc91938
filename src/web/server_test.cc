/*
 * Runs a real server on the loopback address and speaks raw HTTP and WebSocket bytes to it, then
 * tests the link, address and origin rules directly, without a server. Start launches the server
 * on its own thread with an echo handler; Dial, Exchange, Fetch and Open act as the browser, and
 * ReadFrame decodes what comes back. The handler leaves what it saw in seen_, which both sides
 * touch under its mutex.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/testing.h"

namespace quorvalis::web {
namespace {

using namespace std::chrono_literals;

// WebSocket clients must mask their frames; a fixed mask keeps the bytes sent the same in every
// run.
constexpr std::uint32_t kMask = 0x11223344;
// Tied to the Sec-WebSocket-Accept value that Open expects: changing one means working out the
// other anew.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// What the echo handler saw of its session.
struct Seen {
  // Guards the fields below, which the handler writes while the test reads them from its own
  // thread.
  std::mutex mu;
  std::string protocol, remote, term;
  std::pair<int, int> size{0, 0};
  // The error that ended the handler's read loop. It stays unset while the loop runs, so a test
  // can wait for it to fail.
  Error ended;
  int sessions = 0;
};

// A board stand-in: echoes what the caller types, and on "s" writes the
// window size it knows.
class WebServerTest : public ::testing::Test {
 protected:
  void Start(WebOptions web = {}) {
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [this](Session& s) {
          {
            // Held for the recording alone. Keeping it through the read loop would block a test
            // that wants to look at seen_ while the session is open.
            std::lock_guard lock(seen_.mu);
            seen_.sessions++;
            seen_.protocol = s.Protocol();
            seen_.remote = s.RemoteAddr();
            seen_.term = s.TermType();
          }
          std::array<char, 256> buf{};
          for (;;) {
            Result<size_t> n = s.Read(std::span<char>(buf.data(), buf.size()));
            if (!n.ok()) {
              std::lock_guard lock(seen_.mu);
              seen_.ended = n.error();
              return;
            }
            std::string got(buf.data(), *n);
            // Matches only when the read returned exactly this one byte; anything longer is echoed
            // as it is.
            if (got == "s") {
              auto [c, r] = s.WindowSize();
              got = std::to_string(c) + "x" + std::to_string(r);
            }
            if (!s.Write(got).ok()) return;
          }
        },
        std::move(web));
    thread_ = std::jthread([this] { (void)server_->ListenAndServe(); });
    // Port 0 lets the system choose a free port, so the address is not known until the thread has
    // bound it. Dialling earlier would have no address to use.
    ASSERT_TRUE(testing::WaitFor([this] { return !server_->ListeningAddr().empty(); }));
  }
  void TearDown() override {
    // Makes ListenAndServe return, so that joining thread_ can finish. server_ is null when a test
    // never called Start.
    if (server_) server_->Shutdown();
  }

  std::unique_ptr<TcpConn> Dial() {
    // Five seconds to connect, then a ten-second deadline on the connection, so a server that
    // stays silent fails the test instead of hanging it.
    auto c = quorvalis::Dial(Context().WithTimeout(5s), server_->ListeningAddr());
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    return std::move(*c);
  }

  // Sends raw and reads the response head (up to the blank line).
  static std::string Exchange(TcpConn& c, const std::string& raw) {
    EXPECT_TRUE(c.Write(raw).ok());
    std::string head;
    char ch;
    // Reads byte by byte so that nothing after the blank line is consumed: frames that follow a
    // 101 answer are left for ReadFrame. A failed read returns the partial head, and the caller's
    // check then reports it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!c.Read(std::span<char>(&ch, 1)).ok()) break;
      head.push_back(ch);
    }
    return head;
  }
  // A whole response: head and body up to the close.
  static std::string Fetch(TcpConn& c, const std::string& raw) {
    EXPECT_TRUE(c.Write(raw).ok());
    std::string all;
    std::array<char, 4096> buf{};
    // Relies on the server closing the connection after its one answer; the failed read that
    // results is the normal way out.
    for (;;) {
      auto n = c.Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) break;
      all.append(buf.data(), *n);
    }
    return all;
  }
  static std::string UpgradeRequest(std::string_view extra = "Origin: http://bbs.test:8080\r\n",
                                    std::string_view key = kKey) {
    // extra holds whole header lines, each with its own line end, and the last "\r\n" closes the
    // head. An empty extra sends no Origin, as a client that is not a browser would; the default
    // one names the same host as Host and so passes the same-host rule.
    return "GET /ws HTTP/1.1\r\nHost: bbs.test:8080\r\nUpgrade: websocket\r\n"
           "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " +
           std::string(key) + "\r\n" + std::string(extra) + "\r\n";
  }
  std::unique_ptr<TcpConn> Open(std::string_view extra = "Origin: http://bbs.test:8080\r\n") {
    auto c = Dial();
    const std::string head = Exchange(*c, UpgradeRequest(extra));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    return c;
  }
  // Reads one server frame: opcode and payload.
  static std::pair<int, std::string> ReadFrame(TcpConn& c) {
    std::array<char, 2> h{};
    // -1 tells that the connection ended before another frame; a real opcode has four bits and
    // cannot be negative.
    if (c.ReadFull(std::span<char>(h.data(), 2)).failed()) return {-1, ""};
    EXPECT_EQ(h[1] & 0x80, 0) << "server frames are never masked";
    // The low seven bits are the length itself up to 125. 126 means that two length bytes follow,
    // 127 that eight do.
    std::uint64_t n = static_cast<std::uint8_t>(h[1]) & 0x7f;
    if (n >= 126) {
      std::array<char, 8> ext{};
      const size_t len = n == 126 ? 2 : 8;
      EXPECT_TRUE(c.ReadFull(std::span<char>(ext.data(), len)).ok());
      n = 0;
      // The length comes most significant byte first: 0x01 0x2C gives 1 << 8 | 44 = 300.
      for (size_t i = 0; i < len; i++) n = n << 8 | static_cast<std::uint8_t>(ext[i]);
    }
    std::string payload(n, '\0');
    if (n > 0) {
      EXPECT_TRUE(c.ReadFull(std::span<char>(payload.data(), n)).ok());
    }
    // The mask drops the final-fragment bit and leaves the opcode: 2 is binary, 8 close, 10 pong.
    return {h[0] & 0x0f, payload};
  }

  Seen seen_;
  std::unique_ptr<Server> server_;
  // Declared after server_, so it is destroyed and joined first, while the server it runs still
  // exists.
  std::jthread thread_;
};

TEST_F(WebServerTest, HandshakeGivesAWebConnToTheHandler) {
  Start();
  auto c = Open();
  ASSERT_TRUE(c->Write(EncodeClientFrame(Opcode::kBinary, "hello", kMask)).ok());
  EXPECT_EQ(ReadFrame(*c), std::make_pair(2, std::string("hello")));
  // No wait is needed: the handler records the session before it echoes, and the echo has arrived.
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.protocol, "web");
  EXPECT_EQ(seen_.term, "xterm.js");
  // Only the start is compared, because the system picks the client's port.
  EXPECT_TRUE(seen_.remote.starts_with("127.0.0.1:")) << seen_.remote;
}

TEST_F(WebServerTest, BadHandshakesAreRefused) {
  Start();
  // The first four kinds of request fail in the upgrade checks, the last two while the head is
  // being read. The bad-key case leaves out Origin so that the key alone is at fault.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"bad key", UpgradeRequest("", "short=="), "HTTP/1.1 400 "},
      {"foreign origin", UpgradeRequest("Origin: http://evil.test\r\n"), "HTTP/1.1 403 "},
      {"old version",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
           std::string(kKey) + "\r\n\r\n",
       "HTTP/1.1 426 "},
      {"no upgrade", "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 426 "},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& k : cases) {
    // The server answers one request per connection, so each case needs a fresh one.
    auto c = Dial();
    EXPECT_TRUE(Exchange(*c, k.request).starts_with(k.status)) << k.name;
  }
  std::lock_guard lock(seen_.mu);
  // Proves that every refusal came before the handler was called.
  EXPECT_EQ(seen_.sessions, 0);
}

TEST_F(WebServerTest, ConfiguredOriginsReplaceTheSameHostRule) {
  WebOptions web;
  web.allowed_origins = {"https://bbs.example.org"};
  Start(std::move(web));
  auto ok = Dial();
  // The upper-case host shows that case is ignored. The request's Host is bbs.test:8080, so it is
  // the list, not the Host, that lets this origin in.
  EXPECT_TRUE(Exchange(*ok, UpgradeRequest("Origin: https://BBS.example.org\r\n"))
                  .starts_with("HTTP/1.1 101 "));
  auto same_host = Dial();
  // This origin equals the Host and would pass with an empty list; a configured list shuts it out.
  EXPECT_TRUE(Exchange(*same_host, UpgradeRequest()).starts_with("HTTP/1.1 403 "));
}

TEST_F(WebServerTest, ProtocolFaultsCloseWithTheirCode) {
  Start();
  // EncodeFrame leaves the mask out, which a server must refuse. The oversized frame is a header
  // alone, announcing 0x100000 = 1048576 bytes, so it has to be refused by its length before any
  // payload arrives. Its string needs the explicit size 10 because it contains zero bytes.
  struct Case {
    const char* name;
    std::string frame;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", EncodeFrame(Opcode::kBinary, "x"), kCloseProtocolError},
      {"oversized", std::string("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x00", 10), kCloseTooBig},
  };
  for (const Case& k : cases) {
    auto c = Open();
    ASSERT_TRUE(c->Write(k.frame).ok());
    auto [op, payload] = ReadFrame(*c);
    EXPECT_EQ(op, 8) << k.name;
    EXPECT_EQ(payload, ClosePayload(k.code)) << k.name;
    EXPECT_EQ(ReadFrame(*c).first, -1) << k.name << ": the connection ends";
  }
}

TEST_F(WebServerTest, FragmentedResizeAndPing) {
  Start();
  auto c = Open();
  const std::string resize = R"({"type":"resize","cols":132,"rows":50})";
  // The false marks the first piece as not final. A ping may arrive between the pieces of a
  // message, so it must be answered without disturbing the half-read resize, and the resize must
  // take effect before the "s" behind it is handled.
  ASSERT_TRUE(c->Write(EncodeClientFrame(Opcode::kText, resize.substr(0, 10), kMask, false) +
                       EncodeClientFrame(Opcode::kPing, "are you there", kMask) +
                       EncodeClientFrame(Opcode::kContinuation, resize.substr(10), kMask) +
                       EncodeClientFrame(Opcode::kBinary, "s", kMask))
                  .ok());
  EXPECT_EQ(ReadFrame(*c), std::make_pair(10, std::string("are you there")));
  EXPECT_EQ(ReadFrame(*c), std::make_pair(2, std::string("132x50")));
  // Sizes past reason are ignored.
  ASSERT_TRUE(c->Write(EncodeClientFrame(Opcode::kText, R"({"type":"resize","cols":0,"rows":9})",
                                         kMask) +
                       EncodeClientFrame(Opcode::kText, "not json", kMask) +
                       EncodeClientFrame(Opcode::kBinary, "s", kMask))
                  .ok());
  // Still the last good size: neither the zero width nor the broken text changed it or ended the
  // session.
  EXPECT_EQ(ReadFrame(*c), std::make_pair(2, std::string("132x50")));
}

TEST_F(WebServerTest, CloseIsAnsweredAndEndsTheRead) {
  Start();
  auto c = Open();
  ASSERT_TRUE(c->Write(EncodeClientFrame(Opcode::kClose, ClosePayload(1001), kMask)).ok());
  EXPECT_EQ(ReadFrame(*c), std::make_pair(8, ClosePayload(1001)));
  // The handler sees the end on the server's side, possibly after the close frame has reached this
  // test, so its record has to be waited for.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(seen_.mu);
    return seen_.ended.failed();
  }));
  std::lock_guard lock(seen_.mu);
  // An orderly close reaches the handler as end of input, not as a fault.
  EXPECT_TRUE(Is(seen_.ended, ErrEOF));
}

TEST_F(WebServerTest, ServesThePageAndItsAssets) {
  Start();
  // holds is searched for in the head and body together, which is how the 405 case can look for
  // its Allow header.
  struct Case {
    std::string request;
    const char* status;
    const char* holds;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "/xterm.js"},
      {"GET /index.html?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "/bbs.js"},
      {"GET /xterm.js HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "customGlyphs"},
      {"GET /bbs.js HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "/ws"},
      {"GET /xterm-LICENSE.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "MIT"},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 ", "Not found"},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 ", "Allow: GET"},
  };
  for (const Case& k : cases) {
    auto c = Dial();
    const std::string got = Fetch(*c, k.request);
    EXPECT_TRUE(got.starts_with(k.status)) << k.request << got.substr(0, 200);
    EXPECT_NE(got.find(k.holds), std::string::npos) << k.request;
  }
}

TEST_F(WebServerTest, DownloadLinkServesItsFileOnceToItsCaller) {
  Start();
  testing::TempDir dir;
  const std::string path = dir.Join("stored.bin");
  // Longer than three of the 64 KiB buffers that Download reads with (196608 bytes), so the file
  // goes out in several pieces.
  const std::string content = testing::Pattern(200000, 7);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    // Closing flushes the content to disk; the server opens the file by its path and reads what is
    // there.
    std::fclose(f);
  }
  auto link = server_->DownloadLinks().Issue(path, "Game \"1\".zip", "127.0.0.1", "http://h");
  ASSERT_TRUE(link.ok());
  const std::string url = (*link)->URL();
  ASSERT_TRUE(url.starts_with("http://h/dl/"));
  const std::string token = url.substr(12);
  // 128 bits written as hexadecimal digits of four bits make 32 characters.
  EXPECT_EQ(token.size(), 32u);

  // Another caller's address may not use it (checked first: it stays usable).
  EXPECT_TRUE(Is(server_->DownloadLinks().Take(token, "10.9.9.9").error(), ErrLinkForeign));
  EXPECT_FALSE((*link)->Downloaded());

  auto c = Dial();
  const std::string got = Fetch(*c, "GET /dl/" + token + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  // The quotes become underscores in the plain name and %22 in the encoded one, where the space is
  // %20.
  EXPECT_NE(got.find("filename=\"Game _1_.zip\"; filename*=UTF-8''Game%20%221%22.zip"),
            std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), content);
  // Needs no wait: Download finishes the claim before the connection is closed, and Fetch returned
  // on that close.
  EXPECT_TRUE((*link)->Downloaded());

  auto again = Dial();
  EXPECT_TRUE(Fetch(*again, "GET /dl/" + token + " HTTP/1.1\r\nHost: h\r\n\r\n")
                  .starts_with("HTTP/1.1 404 "));
}

TEST(Links, LapseAfterTenMinutesAndWhenWithdrawn) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock is captured by reference, so moving now ahead ages the links without sleeping.
  Links links([&] { return now; });
  auto a = links.Issue("/f", "f", "1.2.3.4", "http://h");
  auto b = links.Issue("/g", "g", "1.2.3.4", "http://h");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->URL(), (*b)->URL());
  EXPECT_EQ(links.Count(), 2u);
  // Resets the handle inside the result, which withdraws the link.
  b->reset();  // the screen that offered it is left
  EXPECT_EQ(links.Count(), 1u);
  now += kLinkLifetime - 1s;
  EXPECT_EQ(links.Count(), 1u);
  // Reaches the lifetime exactly: at ten minutes the link is already gone, while one second
  // earlier it still counted.
  now += 1s;
  const std::string token = (*a)->URL().substr(12);
  EXPECT_TRUE(Is(links.Take(token, "1.2.3.4").error(), ErrLinkUnknown));
  EXPECT_EQ(links.Count(), 0u);
}

TEST(Links, ABrokenDownloadMayBeTriedAgain) {
  Links links;
  auto a = links.Issue("/f", "f", "1.2.3.4", "http://h");
  ASSERT_TRUE(a.ok());
  const std::string token = (*a)->URL().substr(12);
  {
    // The inner block stands for one download; leaving it without Finish is the break.
    auto claim = links.Take(token, "1.2.3.4");
    ASSERT_TRUE(claim.ok());
    // The address is the right one, so the refusal can come only from the claim still held.
    EXPECT_TRUE(Is(links.Take(token, "1.2.3.4").error(), ErrLinkBusy));
  }  // dropped unfinished
  EXPECT_FALSE((*a)->Downloaded());
  auto claim = links.Take(token, "1.2.3.4");
  ASSERT_TRUE(claim.ok());
  claim->Finish();
  EXPECT_TRUE((*a)->Downloaded());
  // A finished link is unknown, not busy, even while the claim that used it up still exists.
  EXPECT_TRUE(Is(links.Take(token, "1.2.3.4").error(), ErrLinkUnknown));
}

TEST(ClientIP, BelievesOnlyTrustedProxies) {
  const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.2"};
  // The peer is where the walk starts, and want is the last address believed. "not-an-address"
  // ends the walk at once, so the proxy's own address is the answer.
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", "198.51.100.1, 203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", "198.51.100.1, 203.0.113.5, 10.0.0.2", "203.0.113.5"},
      {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
      {"127.0.0.1", "not-an-address", "127.0.0.1"},
      {"192.0.2.7", "203.0.113.5", "192.0.2.7"},  // an untrusted peer's claim is ignored
      {"127.0.0.1", "10.0.0.2", "10.0.0.2"},      // the list ran out at a proxy
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientIP(c.peer, c.forwarded, trusted), c.want) << c.peer << " / " << c.forwarded;
  }
  // With no trusted proxies even the loopback peer's header is ignored.
  EXPECT_EQ(ClientIP("127.0.0.1", "203.0.113.5", {}), "127.0.0.1");
}

TEST(OriginAllowed, SameHostByDefault) {
  EXPECT_TRUE(OriginAllowed("http://bbs.test:8080", "bbs.test:8080", {}));
  EXPECT_TRUE(OriginAllowed("https://BBS.test", "bbs.test", {}));
  EXPECT_FALSE(OriginAllowed("http://bbs.test:8081", "bbs.test:8080", {}));
  // Browsers send the literal "null" for a page without a usable origin, such as a sandboxed one.
  EXPECT_FALSE(OriginAllowed("null", "bbs.test", {}));
  EXPECT_FALSE(OriginAllowed("http://a.test", "", {}));
  // The hosts differ, yet the list decides, and the slash at the end of its entry does not matter.
  EXPECT_TRUE(OriginAllowed("http://a.test", "b.test", {"http://a.test/"}));
}

}  // namespace
}  // namespace quorvalis::web
