// The board's web listener against the real bbs: a WebSocket caller gets the
// same visit as a Telnet one, in UTF-8 from the first screen; a file download
// goes by a one-time link that serves the stored bytes once and counts the
// download; and a web address that is taken leaves the board serving.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "file/file.h"
#include "testing/running_board.h"
#include "testing/testing.h"
#include "web/websocket.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

// A browser's side of the WebSocket, without the browser.
class WebCaller {
 public:
  // A failed dial leaves conn_ null: Expect then returns false, but Send does not check, so a test
  // asserts an Expect before its first Send. Each line in extra_headers must end in CRLF, since
  // the blank line that closes the request follows them directly.
  explicit WebCaller(int port, const std::string& extra_headers = "") {
    auto c = Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port));
    if (!c.ok()) return;
    conn_ = std::move(*c);
    const std::string host = Sprintf("127.0.0.1:%d", port);
    (void)conn_->Write("GET /ws HTTP/1.1\r\nHost: " + host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Origin: http://" + host + "\r\n" + extra_headers + "\r\n");
  }
  // Reads until text has appeared after the last Expect, or the timeout.
  bool Expect(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole call, so output that trickles in cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search starts at mark_ because prompts such as "alice> " recur and only a fresh one
      // should match. It runs before any read, since an earlier read may already have brought the
      // text. A match moves mark_ past it, so the tests must expect texts in the order they are
      // sent.
      const size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (!conn_ || std::chrono::steady_clock::now() >= until) return false;
      conn_->SetReadDeadline(until);
      char buf[4096];
      auto n = conn_->Read(buf);
      if (!n.ok()) return false;
      Take(std::string_view(buf, *n));
    }
  }
  // Sends bytes as one frame with nothing added: answers to line prompts carry their own "\r",
  // single-key choices go without.
  void Send(const std::string& bytes) {
    (void)conn_->Write(web::EncodeClientFrame(web::Opcode::kBinary, bytes, 0x5a17c3e9));
  }
  // Everything received so far, the HTTP head and text already passed by Expect included, so a
  // failed find here means the text has not come at all.
  const std::string& seen() const { return seen_; }

 private:
  // The HTTP answer's head, then the payloads of the board's frames.
  void Take(std::string_view bytes) {
    raw_.append(bytes);
    if (!upgraded_) {
      // The head may arrive split over several reads, so nothing reaches seen_ until its blank
      // line is there. Bytes after that line already belong to frames and stay in raw_.
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      seen_ += raw_.substr(0, end + 4);  // "101 Switching Protocols" is expected too
      raw_.erase(0, end + 4);
      upgraded_ = true;
    }
    for (;;) {
      if (raw_.size() < 2) return;
      // The low seven bits of the second byte are the length, or 126 or 127 for a longer length
      // field. A server's frames are unmasked, so the payload follows the header directly. The
      // opcode in the first byte is not looked at, so payloads of control frames land in seen_
      // too.
      size_t len = static_cast<unsigned char>(raw_[1]) & 0x7f, head = 2;
      if (len == 126) {
        if (raw_.size() < 4) return;
        // Two bytes, high one first: 0x01 0x2c gives 256 + 44 = 300.
        len = static_cast<unsigned char>(raw_[2]) << 8 | static_cast<unsigned char>(raw_[3]);
        head = 4;
      } else if (len == 127) {
        if (raw_.size() < 10) return;
        len = 0;
        // Eight bytes, high one first: five zeros, then 04 93 e0, build up 4, 1171 and 300000.
        for (size_t i = 2; i < 10; i++) len = len << 8 | static_cast<unsigned char>(raw_[i]);
        head = 10;
      }
      // An incomplete frame waits in raw_ for the next read; with five bytes of payload that means
      // until 2 + 5 = 7 bytes are there. Payloads are joined in seen_, so Expect can match text
      // that spans two frames.
      if (raw_.size() < head + len) return;
      seen_ += raw_.substr(head, len);
      raw_.erase(0, head + len);
    }
  }

  std::unique_ptr<TcpConn> conn_;
  std::string raw_, seen_;
  bool upgraded_ = false;
  // Offset in seen_ where the next Expect starts; it stays valid because seen_ only grows.
  size_t mark_ = 0;
};

// GET of url's path from 127.0.0.1:port: the whole response.
std::string Get(int port, const std::string& path) {
  auto c = Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port));
  // The empty string fails the callers' checks on the status line.
  if (!c.ok()) return "";
  (*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
  (void)(*c)->Write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all;
  char buf[65536];
  // Reads until Read fails, at the end of the connection or at the deadline, so no Content-Length
  // has to be parsed.
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n.ok()) break;
    all.append(buf, *n);
  }
  return all;
}

class WebBoard : public testing::BoardTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
  // The extra text continues the security section and web_extra the web section: lines indented by
  // two spaces add settings there, while text at column zero opens a new section.
  virtual void Start(const std::string& extra = "", const std::string& web_extra = "") {
    web_port_ = testing::FreePort();
    ASSERT_NO_FATAL_FAILURE(StartBoard(
        {.bbs_keys = Sprintf("  files_dir: %s\n", tmp_.Join("files")),
         .extra = "security:\n  approve_new_users: false\n" + extra,
         // Box-drawing bytes of CP437 around the name.
         .welcome = "\xc9\xcd\xbb Hello from {BBSNAME} \xb0\xb1\xb2\r\n",
         .web = Sprintf("web:\n  addr: 127.0.0.1:%d\n", web_port_) + web_extra}));
    // The tests dial the web port at once, so Start returns only after the log shows that the
    // listener is up.
    ASSERT_TRUE(testing::WaitFor([&] {
      return testing::ReadAll(tmp_.Join("bbs.err")).find("web server listening") !=
             std::string::npos;
    }));
  }
  // Answers the new-user questions, each only after its prompt has appeared, and ends at the
  // caller's menu prompt. The bare return at "(Y/n) " takes the default. Its asserts only leave
  // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Register(WebCaller& c, const std::string& handle) {
    ASSERT_TRUE(c.Expect("Enter your handle: "));
    c.Send(handle + "\r");
    ASSERT_TRUE(c.Expect("(Y/n) "));
    c.Send("\r");
    ASSERT_TRUE(c.Expect("chars): "));
    c.Send("secret1\r");
    ASSERT_TRUE(c.Expect("Confirm password: "));
    c.Send("secret1\r");
    ASSERT_TRUE(c.Expect("Real name: "));
    c.Send(handle + " A\r");
    ASSERT_TRUE(c.Expect(handle + "> "));
  }
  int web_port_ = 0;
};

// Started by each test with its own settings.
class WebBoardWith : public WebBoard {
 protected:
  // Keeps the base class from starting a board with default settings. The test must call Start
  // before it makes a WebCaller, as web_port_ is 0 until then.
  void SetUp() override {}
};

TEST_F(WebBoard, VisitInUTF8AndADownloadByLink) {
  WebCaller c(web_port_);
  ASSERT_TRUE(c.Expect("HTTP/1.1 101 "));
  // Straight to the welcome, converted to UTF-8: no cursor probe first.
  ASSERT_TRUE(c.Expect("\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 Hello from Test Board "
                       "\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93"));
  EXPECT_EQ(c.seen().find("\x1b[6n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Register(c, "alice"));
  const std::string log = testing::ReadAll(tmp_.Join("bbs.err"));
  EXPECT_NE(log.find("[web] node 1 connected from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("(web browser)"), std::string::npos) << log;
  EXPECT_EQ(Text("SELECT term_type FROM sessions"), "xterm.js");

  file::Store store(*db_, tmp_.Join("files"));
  auto area = store.AreaByTag("general");
  ASSERT_TRUE(area.ok());
  // Larger than the 65536-byte buffer in Get, so the body takes at least five reads.
  const std::string content = testing::Pattern(300000, 3);
  ASSERT_TRUE(WriteFile(tmp_.Join("GAME.ZIP"), content).ok());
  ASSERT_TRUE(store.ImportFile(area->ID, Int("SELECT id FROM users"), tmp_.Join("GAME.ZIP"),
                               "A game").ok());

  // The first F leads to another menu with the same "alice> " prompt, the second to the file list
  // with its light bar.
  c.Send("F\r");
  ASSERT_TRUE(c.Expect("alice> "));
  c.Send("F\r");
  ASSERT_TRUE(c.Expect(testing::kLightbarHint));
  c.Send("\r");
  ASSERT_TRUE(c.Expect("[D] Download"));
  c.Send("d");
  ASSERT_TRUE(c.Expect("Press any key once the download has finished."));
  std::string token;
  // PartialMatch scans seen() from its start and so finds the first link of the visit, which is
  // enough with one download per caller.
  ASSERT_TRUE(RE2::PartialMatch(c.seen(), Sprintf(R"(http://127\.0\.0\.1:%d/dl/([0-9a-f]{32}))",
                                                  web_port_),
                                &token))
      << c.seen().substr(c.seen().size() - 600);
  const std::string got = Get(web_port_, "/dl/" + token);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300000-byte strings.
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == content);
  // The board is still waiting for a key here, so the 404 comes from the first fetch and not from
  // leaving the prompt.
  EXPECT_TRUE(Get(web_port_, "/dl/" + token).starts_with("HTTP/1.1 404 ")) << "one download";
  c.Send(" ");
  ASSERT_TRUE(c.Expect("Download complete."));
  EXPECT_EQ(Int("SELECT download_count FROM files"), 1);

  // Uploads say they need a terminal program.
  c.Send("u");
  ASSERT_TRUE(c.Expect("Uploads need Zmodem, which a web browser does not have"));
}

TEST_F(WebBoard, ALinkNotFetchedIsWithdrawnAndNotCounted) {
  WebCaller c(web_port_);
  ASSERT_NO_FATAL_FAILURE(Register(c, "alice"));
  file::Store store(*db_, tmp_.Join("files"));
  auto area = store.AreaByTag("general");
  ASSERT_TRUE(area.ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("A.TXT"), "abc").ok());
  ASSERT_TRUE(store.ImportFile(area->ID, Int("SELECT id FROM users"), tmp_.Join("A.TXT"), "A")
                  .ok());
  c.Send("F\r");
  ASSERT_TRUE(c.Expect("alice> "));
  c.Send("F\r");
  ASSERT_TRUE(c.Expect(testing::kLightbarHint));
  c.Send("\r");
  ASSERT_TRUE(c.Expect("[D] Download"));
  c.Send("d");
  ASSERT_TRUE(c.Expect("Press any key once the download has finished."));
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(c.seen(), R"(/dl/([0-9a-f]{32}))", &token));
  c.Send(" ");
  ASSERT_TRUE(c.Expect("The file was not downloaded; the link no longer works."));
  // Nothing has fetched this token before, so the 404 shows that the key press alone ended the
  // link.
  EXPECT_TRUE(Get(web_port_, "/dl/" + token).starts_with("HTTP/1.1 404 "));
  EXPECT_EQ(Int("SELECT download_count FROM files"), 0);
}

// The QWK packet goes by link too; only a packet fetched whole marks its
// messages read.
TEST_F(WebBoard, QwkPacketByLink) {
  WebCaller c(web_port_);
  ASSERT_NO_FATAL_FAILURE(Register(c, "alice"));
  const std::int64_t area = Int("SELECT id FROM message_areas WHERE tag = 'GENERAL'");
  ASSERT_GT(area, 0);
  ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_name, to_name, subject, body) "
                       "VALUES (?, 'Far Away', 'alice', 'News', 'Hello there')",
                       area)
                  .ok());
  c.Send("Q\r");
  ASSERT_TRUE(c.Expect("alice> "));
  c.Send("D\r");
  ASSERT_TRUE(c.Expect("Press any key once the download has finished."));
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(c.seen(), R"(/dl/([0-9a-f]{32}))", &token));
  // Must come before the upload attempt below, whose answer names Zmodem.
  EXPECT_EQ(c.seen().find("Zmodem"), std::string::npos);
  const std::string got = Get(web_port_, "/dl/" + token);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
  EXPECT_NE(got.find("filename=\"TESTBOAR.QWK\""), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4, 2), "PK");  // a ZIP
  c.Send(" ");
  ASSERT_TRUE(c.Expect("Download complete: 1 new message(s)."));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_reads"), 1);
  // Reply packets still need Zmodem.
  ASSERT_TRUE(c.Expect("alice> "));
  c.Send("U\r");
  ASSERT_TRUE(c.Expect("Uploads need Zmodem"));
}

// Behind a trusted proxy the caller's address is the forwarded one: the
// per-address limit counts it, not the proxy's.
TEST_F(WebBoardWith, ForwardedAddressesCountPerCaller) {
  ASSERT_NO_FATAL_FAILURE(
      Start("  max_connections_per_ip: 1\n", "  trusted_proxies: [127.0.0.1]\n"));
  WebCaller first(web_port_, "X-Forwarded-For: 203.0.113.9\r\n");
  ASSERT_TRUE(first.Expect("Enter your handle: "));
  WebCaller same(web_port_, "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n");
  EXPECT_TRUE(same.Expect("Too many connections from your address."));
  WebCaller other(web_port_, "X-Forwarded-For: 203.0.113.10\r\n");
  EXPECT_TRUE(other.Expect("Enter your handle: "));
  const std::string log = testing::ReadAll(tmp_.Join("bbs.err"));
  EXPECT_NE(log.find("[web] node 1 connected from 203.0.113.9:0"), std::string::npos) << log;
  EXPECT_NE(log.find("[web] refused 203.0.113.9: too many connections from it"),
            std::string::npos)
      << log;
}

// A door runs over the WebSocket through the same bridge as over SSH: its
// CP437 reaches the browser as UTF-8, UTF-8 keys reach it as CP437, and the
// Telnet offers it makes never reach the page.
TEST_F(WebBoardWith, DoorOverTheWebSocket) {
  ASSERT_NO_FATAL_FAILURE(
      Start(Sprintf("doors:\n  - name: Socket Door\n    exe: %s\n    dir: %s\n"
                    "    args: ['{dropfile}', '{node}', '0', '%s']\n",
                    QUORVALIS_TEST_DOOR, tmp_.path(), tmp_.path())));
  WebCaller c(web_port_);
  ASSERT_NO_FATAL_FAILURE(Register(c, "dora"));
  c.Send("D\r");
  ASSERT_TRUE(c.Expect("Play which? "));
  c.Send("1\r");
  ASSERT_TRUE(c.Expect("DOOR HELLO dora node 1"));
  ASSERT_TRUE(c.Expect("BOX \u2554\u2550\u2557"));
  // This key is c3 a9 in UTF-8 and the single byte 82 in CP437, which is the value the door
  // reports back.
  c.Send("\u00e9");
  ASSERT_TRUE(c.Expect("KEY 82"));
  c.Send("q");
  ASSERT_TRUE(c.Expect("Returned from Socket Door."));
  // ff fb is Telnet's IAC WILL. Checked after the door has ended, so its whole output is covered.
  EXPECT_EQ(c.seen().find("\xff\xfb"), std::string::npos);
}

TEST(WebListener, ATakenAddressLeavesTheBoardServing) {
  // Port 0 lets the system pick a free port. The listener lives to the end of the test, so the
  // board cannot bind the same address.
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  testing::TempDir tmp;
  std::string why;
  int port = 0;
  auto bbs = testing::StartBoard(
      tmp,
      [&](int p) {
        return Sprintf(
            "bbs:\n  menus_dir: %s/configs/menus\n  screens_dir: %s/configs/screens\n"
            "database:\n  path: %s\ntelnet:\n  addr: 127.0.0.1:%d\nssh:\n  enabled: false\n"
            "web:\n  addr: %s\n",
            testing::RepoRoot(), testing::RepoRoot(), tmp.Join("q.sqlite"), p, (*taken)->Addr());
      },
      &port, &why);
  ASSERT_NE(bbs, nullptr) << why;
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadAll(tmp.Join("bbs.err")).find("serving on without the web page") !=
           std::string::npos;
  })) << testing::ReadAll(tmp.Join("bbs.err"));
  // Asked only after the log line, when the failed bind is already behind the board.
  EXPECT_TRUE(bbs->Running());
}

}  // namespace
}  // namespace quorvalis
