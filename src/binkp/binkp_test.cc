/*
 * Runs BinkP sessions over loopback TCP and socket pairs and checks their results, frames,
 * callback order and error texts. Some tests let Dial talk to a real Answer on a background
 * thread; others set one real side against a script that sends and reads single frames. Callbacks
 * and recorders run on session threads, so the shared helpers lock what they collect, and tests
 * read session results after joining the session's thread. Sessions run under a context deadline,
 * so a stuck one fails its test instead of hanging it. The fixed mod time and computed contents
 * make frame lines and received bytes predictable.
 */
#include "binkp/binkp.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/version.h"
#include "binkp/frame.h"
#include "binkp/function_peer.h"
#include "testing/testing.h"

namespace quorvalis::binkp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

OutboundFile MemFile(std::string name, std::string data) {
  OutboundFile f;
  f.Name = std::move(name);
  // The size has to be taken before data is moved into the reader below; afterwards data.size()
  // could be anything.
  f.Size = static_cast<std::int64_t>(data.size());
  // This fixed time is what the tests expect as 1700000000 in M_FILE and M_GOT arguments.
  f.ModTime = TimePoint(std::chrono::seconds(1700000000));
  f.Data = std::make_shared<mail::StringReader>(std::move(data));
  return f;
}

// Repeatable bytes that differ by position and seed. The i / 251 term keeps the sequence from
// repeating every 256 bytes: with seed 9, byte 0 is 63, but byte 256 is 64, since 256 * 131 is 0
// modulo 256 and 256 / 251 adds 1. A block lost or put in the wrong place therefore shows up in a
// comparison.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Collects received files; optionally fails or stops reading.
struct Inbox {
  // Guards the three containers, since ReceiveFile may run on several handler threads. Tests read
  // them without the lock once the session has ended.
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<std::string> errors;  // reader failures seen by ReceiveFile
  // What the peer announced, by file name; a second file of the same name replaces the first.
  std::map<std::string, InboundFile> infos;

  // The returned handler keeps a pointer to this Inbox, so the Inbox must outlive the session that
  // uses it. A file is stored once its reader reaches the end; one cut short leaves an entry in
  // errors and none in files.
  std::function<Error(const InboundFile&, mail::ByteReader&)> Fn() {
    return [this](const InboundFile& info, mail::ByteReader& r) -> Error {
      std::string data;
      char buf[1000];  // smaller than a frame: reads interleave with receiving
      for (;;) {
        auto n = r.Read(buf);
        if (!n) {
          // The end of a file arrives as the error ErrEOF. Any other error means the file was cut
          // off, and is passed back so that the session sees the handler fail.
          if (Is(n.error(), ErrEOF)) break;
          std::lock_guard lock(mu);
          errors.push_back(n.error().Text());
          return n.error();
        }
        data.append(buf, *n);
      }
      // The lock is taken only after the last read, so a handler waiting for data never holds up
      // another one.
      std::lock_guard lock(mu);
      files[info.Name] = data;
      infos[info.Name] = info;
      return {};
    };
  }
};

// Keeps frames of both directions in one list, as "send ..." or "recv ...", so a test can also
// compare the order of a received and a sent frame.
struct Transcript : SessionRecorder {
  std::mutex mu;
  std::vector<std::string> lines;
  void RecordFrame(std::string_view direction, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(direction) + " " + std::string(line));
  }
  // Matches a whole line, direction included, not a part of one.
  bool Has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Runs Answer on one accepted TCP connection in the background.
class AnswerServer {
 public:
  // The listener is open before the constructor returns, so Addr is valid and a Dial can connect
  // even if the thread has not reached Accept yet. The thread starts in the body, not in the
  // initializer list, because err_ and result_ are declared after thread_ and must exist before
  // the thread writes to them.
  explicit AnswerServer(Config cfg, FunctionPeer peer = {})
      : cfg_(std::move(cfg)), peer_(std::move(peer)) {
    listener_ = std::move(*Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      auto conn = listener_->Accept(ctx_);
      // A failed Accept, for example after the destructor's Cancel, becomes the result that Wait
      // returns.
      if (!conn) {
        err_ = conn.error();
        return;
      }
      err_ = Answer(ctx_, **conn, cfg_, peer_, &result_);
      (void)(*conn)->Close();
    });
  }
  // Cancelling first ends a thread still waiting in Accept or Answer, so the join need not last
  // until the 30-second limit. The thread is not joinable here when Wait has already joined it.
  ~AnswerServer() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  // Call this at most once, since joining a thread twice throws. After the join err_ and result_
  // can be read without a lock.
  Error Wait() {
    thread_.join();
    return err_;
  }
  // Valid after Wait; until then the session's thread may still be writing to it.
  const SessionSummary& result() const { return result_; }

 private:
  Context ctx_ = Context().WithTimeout(std::chrono::seconds(30));
  Config cfg_;
  FunctionPeer peer_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  Error err_;
  SessionSummary result_;
};

// The least a session needs: an address to introduce itself with, and fixed system lines. No
// password and no time limits are set, so a test adds just what it is about.
Config Base(std::string addr) {
  Config c;
  c.OurAddresses = {std::move(addr)};
  c.SysName = "Test";
  c.Sysop = "Sysop";
  c.Location = "Lab";
  return c;
}

// A peer with nothing to look up: received files are read and dropped.
Peer& NoPeer() {
  // One object can serve all sessions, even at the same time, because Peer has no data members.
  static Peer none;
  return none;
}

// The 30 seconds start at the call, so each session should get a fresh context.
Context Timeout() { return Context().WithTimeout(std::chrono::seconds(30)); }

// A full session between two real sides: CRAM login by address, files in both directions, and a
// file that turns up only after the first batch.
TEST(Session, DialAnswerCRAMFilesAndBatches) {
  // Sizes around the edges of a data frame: 32767 bytes fill one frame, 32768 spill one byte into
  // a second, and 100000 take three full frames (98301 bytes) plus 1699. Zero checks that an empty
  // file is still delivered.
  const size_t sizes[] = {0, 1, 32767, 32768, 100000};
  Inbox server_inbox, client_inbox;
  Transcript server_log, client_log;
  Config s = Base("2:5020/1");
  FunctionPeer server_peer;
  std::vector<std::string> asked_for;
  s.PasswordsByAddress = true;
  server_peer.PasswordForAddresses = [&](const std::vector<std::string>& addrs) {
    asked_for = addrs;
    // The second value says whether the caller is known. It is true only if both addresses arrived
    // and the first one leads, so a lost address would fail the login.
    return std::pair<std::string, bool>("Secret1", addrs.size() == 2 && addrs[0] == "2:5020/2");
  };
  server_peer.OutboundFilesForAddresses = [&](const std::vector<std::string>&) {
    // The space in the name needs escaping on the wire, yet the receiver must get the plain name
    // back.
    return std::vector<OutboundFile>{MemFile("from server.pkt", Pattern(70000, 9))};
  };
  server_peer.ReceiveFileFn = server_inbox.Fn();
  s.Recorder = &server_log;
  AnswerServer server(s, server_peer);

  Config c = Base("2:5020/2");
  FunctionPeer client_peer;
  c.OurAddresses.push_back("2:5020/2.1");
  c.Password = "Secret1";
  for (size_t i = 0; i < std::size(sizes); i++) {
    c.OutboundFiles.push_back(
        MemFile(Sprintf("f%d b.pkt", sizes[i]), Pattern(sizes[i], static_cast<int>(i))));
  }
  int rescans = 0;
  // Called after each batch that moved something. The first call offers late.pkt, which makes
  // batch 2 move a file; the second offers nothing, so batch 3 is empty and the session ends.
  client_peer.RescanOutboundFilesFn = [&] {
    rescans++;
    if (rescans == 1) return std::vector<OutboundFile>{MemFile("late.pkt", "late")};
    return std::vector<OutboundFile>{};
  };
  client_peer.ReceiveFileFn = client_inbox.Fn();
  c.Recorder = &client_log;
  SessionSummary res;
  Error err = Dial(Timeout(), server.Addr(), c, client_peer, &res);
  ASSERT_TRUE(err.ok()) << err.Text();
  // The server's inbox, log and result are read below, which is valid only once its thread has
  // been joined.
  Error serr = server.Wait();
  ASSERT_TRUE(serr.ok()) << serr.Text();

  EXPECT_THAT(res.RemoteAddresses, ElementsAre("2:5020/1"));
  EXPECT_THAT(asked_for, ElementsAre("2:5020/2", "2:5020/2.1"));
  EXPECT_THAT(res.FilesSent, ElementsAre("f0 b.pkt", "f1 b.pkt", "f32767 b.pkt", "f32768 b.pkt",
                                         "f100000 b.pkt", "late.pkt"));
  EXPECT_THAT(res.FilesReceived, ElementsAre("from server.pkt"));
  EXPECT_THAT(server.result().FilesReceived,
              ElementsAre("f0 b.pkt", "f1 b.pkt", "f32767 b.pkt", "f32768 b.pkt", "f100000 b.pkt",
                          "late.pkt"));
  for (size_t i = 0; i < std::size(sizes); i++) {
    EXPECT_EQ(server_inbox.files[Sprintf("f%d b.pkt", sizes[i])],
              Pattern(sizes[i], static_cast<int>(i)));
  }
  EXPECT_EQ(server_inbox.infos["f1 b.pkt"].ModTime, TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(client_inbox.files["from server.pkt"], Pattern(70000, 9));
  EXPECT_EQ(rescans, 2);  // batch 2 moved late.pkt, batch 3 moved nothing

  // The recorder gets the digest masked. The digest really sent is checked in
  // DialAcceptsBinkdHabits.
  EXPECT_TRUE(client_log.Has("send M_PWD CRAM-MD5-***"));
  // The arguments are name, size, mod time and start offset; M_GOT repeats the first three.
  EXPECT_TRUE(client_log.Has("send M_FILE f100000\\x20b.pkt 100000 1700000000 0"));
  EXPECT_TRUE(server_log.Has("send M_GOT f100000\\x20b.pkt 100000 1700000000"));
  // The tail of the 100000-byte file: 100000 - 3 * 32767 = 1699.
  EXPECT_TRUE(client_log.Has("send DATA 1699 bytes"));
  EXPECT_TRUE(client_log.Has("send DATA 0 bytes"));  // an empty file still gets a data frame
  EXPECT_TRUE(server_log.Has("send M_OK"));
  // Neither side's password may reach the log in clear, in any frame.
  for (const auto& l : client_log.lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("Secret1")));
}

// Runs one login per case and compares the error text on both sides, since caller and answerer
// report the same refusal differently.
TEST(Session, Passwords) {
  struct Case {
    std::string name;
    std::string server_pw;  // fixed expected password
    bool by_address;        // PasswordForAddresses knows only 2:5020/2
    std::string client_pw;
    bool no_cram;
    std::string dial_err, answer_err;
  };
  const Case cases[] = {
      {"cram ok", "Secret1", false, "Secret1", false, "", ""},
      {"plain ok", "Secret1", false, "Secret1", true, "", ""},
      {"cram wrong", "Secret1", false, "Wrong", false,
       "binkp: handshake: authentication failed: authentication failed",
       "binkp: handshake: peer authentication failed"},
      {"plain wrong", "Secret1", true, "Wrong", true,
       "binkp: handshake: authentication failed: authentication failed",
       "binkp: handshake: peer authentication failed"},
      {"by address, cram ok", "Secret1", true, "Secret1", false, "", ""},
      {"by address, cram of another password", "Secret1", true, "Secret2", false,
       "binkp: handshake: authentication failed: authentication failed",
       "binkp: handshake: peer authentication failed"},
      {"none needed, dash sent", "", false, "", false, "", ""},
      {"password needed, none given", "Secret1", false, "", false,
       "binkp: handshake: authentication failed: authentication failed",
       "binkp: handshake: peer authentication failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config s = Base("2:5020/1");
    FunctionPeer server_peer;
    s.Password = tc.server_pw;
    if (tc.by_address) {
      s.PasswordsByAddress = true;
      // Accepts whatever addresses the caller gives, so in these cases the password alone decides.
      server_peer.PasswordForAddresses = [&](const std::vector<std::string>&) {
        return std::pair<std::string, bool>(tc.server_pw, true);
      };
    }
    bool asked = false;
    // Records whether the session got as far as asking for files, which must not happen before the
    // right password was given.
    server_peer.OutboundFilesForAddresses = [&](const std::vector<std::string>&) {
      asked = true;
      return std::vector<OutboundFile>{};
    };
    AnswerServer server(s, server_peer);
    Config c = Base("2:5020/2");
    c.Password = tc.client_pw;
    // Only the caller turns CRAM off; the answerer keeps its defaults and has to accept a plain
    // M_PWD as well.
    c.NoCRAM = tc.no_cram;
    SessionSummary res;
    Error err = Dial(Timeout(), server.Addr(), c, NoPeer(), &res);
    // Joining the server here also makes it valid to read asked, which its thread writes.
    Error serr = server.Wait();
    EXPECT_EQ(err.Text(), tc.dial_err);
    EXPECT_EQ(serr.Text(), tc.answer_err);
    EXPECT_EQ(asked, tc.dial_err.empty());
  }

  // A caller no link has is refused as unrecognized, whatever password it gives, and the
  // answerer's error names its addresses.
  Config s = Base("2:5020/1");
  FunctionPeer server_peer;
  s.PasswordsByAddress = true;
  server_peer.PasswordForAddresses = [](const std::vector<std::string>&) {
    return std::pair<std::string, bool>("", false);
  };
  AnswerServer server(s, server_peer);
  SessionSummary res;
  Error err = Dial(Timeout(), server.Addr(), Base("2:9/9"), NoPeer(), &res);
  EXPECT_EQ(server.Wait().Text(), "binkp: handshake: peer address not recognized: [2:9/9]");
  EXPECT_EQ(err.Text(), "binkp: handshake: authentication failed: unrecognized caller");

  // The server's one session is over, so nobody answers here: an empty address list must fail the
  // call without any exchange with a peer.
  EXPECT_EQ(Dial(Timeout(), server.Addr(), Config{}, NoPeer(), &res).Text(),
            Sprintf("binkp: dial %s: no OurAddresses configured", server.Addr()));
}

// The far end of a session, driven frame by frame.
class ScriptPeer {
 public:
  // stream_ refers to the connection conn_ owns, so conn_ has to stay declared before it.
  explicit ScriptPeer(std::unique_ptr<TcpConn> conn) : conn_(std::move(conn)), stream_(*conn_) {
    // One deadline for the whole script, counted from construction. If the session goes silent,
    // reads fail after 20 seconds, before the 30-second context ends, and the script moves on
    // instead of hanging.
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on and fails in its later
  // checks.
  void Cmd(Command c, const std::string& arg) {
    ASSERT_TRUE(WriteCommandFrame(stream_, c, arg).ok());
  }
  void Data(const std::string& d) { ASSERT_TRUE(WriteDataFrame(stream_, d).ok()); }
  // The version decides how the session ends. With binkp/1.0 there is a single batch, so one M_EOB
  // from each side is enough; with binkp/1.1 another batch follows each one that moved a file.
  void Intro(const std::string& addr, const std::string& ver = "binkp/1.1") {
    Cmd(Command::M_NUL, "VER Script/1 " + ver);
    Cmd(Command::M_ADR, addr);
  }
  // The next frame that is not M_NUL; an empty frame at the end of input.
  Frame Next() {
    for (;;) {
      auto f = ReadFrame(stream_);
      // A closed connection, a passed deadline and a broken frame all come back as a non-data
      // frame whose payload is the single byte 0xFF. Callers compare the payload with that to
      // notice the end.
      if (!f) return Frame{false, "\xff"};
      if (f->IsCommand(Command::M_NUL)) continue;
      return *f;
    }
  }
  // Skips to the next command c; returns its argument.
  std::string Expect(Command c) {
    // Drops whatever comes before the wanted command, data and M_ERR included. If the command
    // never comes, the result is "<eof>", which differs from the empty string of a command without
    // an argument.
    for (;;) {
      Frame f = Next();
      if (f.payload == "\xff") return "<eof>";
      if (f.IsCommand(c)) return std::string(f.argument());
    }
  }
  void Close() { (void)conn_->Close(); }
  TcpConn& conn() { return *conn_; }
  TcpStream* stream() { return &stream_; }
  // Reads and drops what the other side sends until it closes, then closes.
  static void WaitClosed(TcpConn& conn) {
    // Sets a new deadline, because the one from the constructor may be nearly used up by now.
    conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    char buf[4096];
    while (conn.Read(buf).ok()) {
    }
    (void)conn.Close();
  }

 private:
  std::unique_ptr<TcpConn> conn_;
  TcpStream stream_;
};

// Answer on one end of a socket pair, a script on the other.
struct AnswerPair {
  std::unique_ptr<TcpConn> ours;
  std::unique_ptr<ScriptPeer> peer;
  std::thread thread;
  Error err;
  SessionSummary result;
  // Declared last but needed by the thread, which is why the thread starts in the constructor's
  // body, once all members exist.
  Context ctx = Timeout();

  // The thread uses cfg and ours_peer by reference, so both must outlive this object; declare them
  // before it. A null ours_peer means NoPeer.
  explicit AnswerPair(const Config& cfg, Peer* ours_peer = nullptr) {
    int fds[2];
    // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = std::make_unique<TcpConn>(fds[0]);
    peer = std::make_unique<ScriptPeer>(std::make_unique<TcpConn>(fds[1]));
    thread = std::thread([this, &cfg, ours_peer] {
      err = Answer(ctx, *ours, cfg, ours_peer != nullptr ? *ours_peer : NoPeer(), &result);
      (void)ours->Close();
    });
  }
  // May be called again, unlike AnswerServer::Wait: later calls return the stored error.
  Error Wait() {
    if (thread.joinable()) thread.join();
    return err;
  }
  // On an early return from a failed ASSERT this ends the session and joins it before the members
  // it uses are destroyed.
  ~AnswerPair() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
};

// A caller may skip M_PWD when no password is set. The frame that shows this, here M_FILE, must
// then be handled as the first of the transfer and not get lost.
TEST(Session, AnswererWithoutPasswordTakesFirstFrameAsTransfer) {
  Inbox inbox;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  peer.ReceiveFileFn = inbox.Fn();
  cfg.OutboundFiles = {MemFile("out.pkt", "xyz")};
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  // No data frame follows: a file of size 0 is complete as soon as it is announced.
  p.peer->Cmd(Command::M_FILE, "a.pkt 0 1700000000 0");
  // Our M_GOT and our own file's offer come in either order.
  std::vector<std::string> seen;
  while (seen.size() < 3) {
    Frame f = p.peer->Next();
    ASSERT_NE(f.payload, "\xff");
    // M_ADR is the only command left out of the count, so an M_OK sent here would be among the
    // three and fail the match.
    if (f.IsCommand(Command::M_ADR)) continue;
    seen.push_back(FrameLine(f.is_data, f.payload));
  }
  EXPECT_THAT(seen, UnorderedElementsAre("M_GOT a.pkt 0 1700000000",
                                         "M_FILE out.pkt 3 1700000000 0", "DATA 3 bytes"));
  p.peer->Cmd(Command::M_GOT, "nosuch.pkt 3 1700000000");  // no effect
  p.peer->Cmd(Command::M_GOT, "out.pkt 3 1700000000");
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();  // binkp/1.0: one batch only
  EXPECT_THAT(p.result.FilesSent, ElementsAre("out.pkt"));
  EXPECT_THAT(p.result.FilesReceived, ElementsAre("a.pkt"));
  EXPECT_EQ(inbox.files["a.pkt"], "");
  EXPECT_EQ(inbox.infos["a.pkt"].ModTime, TimePoint(std::chrono::seconds(1700000000)));

  Config locked = Base("2:5020/1");
  // The same shortcut against an answerer with a password: any frame in place of M_PWD is refused.
  locked.Password = "pw";
  AnswerPair q(locked);
  q.peer->Intro("2:5020/2");
  q.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(q.peer->Expect(Command::M_ERR), "password required");
  EXPECT_EQ(q.Wait().Text(), "binkp: handshake: peer did not authenticate");
}

// An M_EOB in the middle of a file drops that file but not the session: the handler's reader
// fails, no file counts as received, and Answer still returns without error.
TEST(Session, PeerEndsBatchMidFile) {
  Inbox inbox;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  peer.ReceiveFileFn = inbox.Fn();
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  EXPECT_EQ(p.peer->Expect(Command::M_OK), "");
  p.peer->Cmd(Command::M_FILE, "cut.pkt 1000 1700000000 0");
  p.peer->Data(std::string(600, 'x'));
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  EXPECT_TRUE(p.result.FilesReceived.empty());
  EXPECT_THAT(inbox.errors,
              ElementsAre("peer sent M_EOB before finishing cut.pkt (600/1000 bytes)"));
}

TEST(Session, ReceivedDataIsStreamed) {
  // The handler sees the first bytes while the peer still holds back the
  // rest: nothing waits for the whole file.
  std::promise<void> first_bytes;
  auto seen = first_bytes.get_future();
  std::string got;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  peer.ReceiveFileFn = [&](const InboundFile& info, mail::ByteReader& r) -> Error {
    EXPECT_EQ(info.Size, 5000);
    char buf[100];
    // A promise can be set once; a second set_value would throw.
    bool told = false;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
      got.append(buf, *n);
      if (!told) {
        first_bytes.set_value();
        told = true;
      }
    }
  };
  // Declared after all that the handler captures, so if the ASSERT below fails, the session is
  // joined before those objects go away.
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  p.peer->Cmd(Command::M_FILE, "s.pkt 5000 0 0");
  p.peer->Data(std::string(1000, 'a'));
  // The other 4000 bytes are sent only after this wait, so a session that gathered the whole file
  // first would time out here.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  p.peer->Data(std::string(4000, 'b'));
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), "s.pkt 5000 0");
  p.peer->Cmd(Command::M_EOB, "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(4000, 'b'));
}

TEST(Session, ConfirmsOnlyWhatTheHandlerTook) {
  // A handler that fails gets no M_GOT sent for its file: the peer keeps it.
  // One that succeeds is confirmed first and FileReceived runs after that.
  struct Case {
    std::string name;
    bool handler_fails, after_fails;
    std::string want_err, want_got;
  };
  const Case cases[] = {
      {"handler fails", true, false, "binkp: receiving: handling received file h.pkt: disk full",
       "<eof>"},
      {"after fails", false, true, "binkp: receiving: handling received file h.pkt: toss failed",
       "h.pkt 5 0"},
      {"both fine", false, false, "", "h.pkt 5 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    // Needed because the two callbacks run on different threads of the session.
    std::mutex mu;
    Config cfg = Base("2:5020/1");
    FunctionPeer peer;
    peer.ReceiveFileFn = [&](const InboundFile&, mail::ByteReader& r) -> Error {
      auto all = mail::ReadAll(r);
      EXPECT_TRUE(all.ok());
      std::lock_guard lock(mu);
      order.push_back("handler");
      return c.handler_fails ? Error::New("disk full") : Error();
    };
    peer.FileReceivedFn = [&](const InboundFile& f) -> Error {
      std::lock_guard lock(mu);
      order.push_back("after " + f.Name);
      return c.after_fails ? Error::New("toss failed") : Error();
    };
    AnswerPair p(cfg, &peer);
    p.peer->Intro("2:5020/2", "binkp/1.0");
    p.peer->Cmd(Command::M_PWD, "-");
    p.peer->Cmd(Command::M_FILE, "h.pkt 5 0 0");
    p.peer->Data("hello");
    // When the handler fails, the session must close without an M_GOT, which Expect reports as
    // "<eof>".
    EXPECT_EQ(p.peer->Expect(Command::M_GOT), c.want_got);
    // Only a session without an error is waiting for the end of the batch; the failed ones end by
    // themselves and may already have closed the connection.
    if (c.want_err.empty()) p.peer->Cmd(Command::M_EOB, "");
    EXPECT_EQ(p.Wait().Text(), c.want_err);
    std::vector<std::string> want{"handler"};
    // FileReceived logs before it returns its error, so its entry is expected even in the case
    // where it fails.
    if (!c.handler_fails) want.push_back("after h.pkt");
    EXPECT_EQ(order, want);
    // A failure after the M_GOT does not take the file back: the peer has been told it arrived, so
    // it stays in FilesReceived.
    EXPECT_EQ(p.result.FilesReceived.size(), c.handler_fails ? 0u : 1u);
  }
}

// Handler ends, frames sent and FileReceived calls of one session, in order.
struct EventLog : SessionRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  void RecordFrame(std::string_view direction, std::string_view line) override {
    // Keeps just the confirmations, which are compared with the handler events that tests add
    // through Add.
    if (direction == "send" && line.substr(0, 5) == "M_GOT") Add(std::string(line));
  }
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Where e first occurs; events.size() when it never does.
  size_t At(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) - events.begin();
  }
};

TEST(Session, FilesInFlightOverlapYetEachIsConfirmedAfterItsHandlerInOrder) {
  // The first file's handler returns only once the second one's has begun,
  // which needs the session to read on while a handler is still busy.
  constexpr int kFiles = 12, kInFlight = 3;
  EventLog log;
  std::mutex mu;
  int in_hand = 0, most_in_hand = 0;
  std::promise<void> second_began;
  auto second = second_began.get_future();
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  cfg.FilesInFlight = kInFlight;
  cfg.Recorder = &log;
  peer.ReceiveFileFn = [&](const InboundFile& info, mail::ByteReader& r) -> Error {
    // Seq counts from 1 in the order of arrival, so the file with Seq 1 is f01.pkt.
    EXPECT_EQ(info.Name, Sprintf("f%02d.pkt", info.Seq));
    {
      std::lock_guard lock(mu);
      // The count goes up when a handler starts and down in FileReceived, not when the handler
      // ends, because a file takes up a place in FilesInFlight until it has been confirmed and
      // passed on.
      most_in_hand = std::max(most_in_hand, ++in_hand);
    }
    // Signalled before this handler reads anything, so that the first file's handler can go on as
    // soon as the second has started.
    if (info.Seq == 2) second_began.set_value();
    auto all = mail::ReadAll(r);
    EXPECT_EQ(all.value_or(""), Sprintf("data %d", info.Seq));
    // A session that took one file at a time would never start the second handler, so this wait
    // would run out and fail the file.
    if (info.Seq == 1 && second.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Error::New("the second file never began");
    log.Add("done " + info.Name);
    return {};
  };
  peer.FileReceivedFn = [&](const InboundFile& info) -> Error {
    log.Add("after " + info.Name);
    std::lock_guard lock(mu);
    in_hand--;
    return {};
  };
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  for (int i = 1; i <= kFiles; i++) {
    p.peer->Cmd(Command::M_FILE, Sprintf("f%02d.pkt 6 0 0", i));
    p.peer->Data(Sprintf("data %d", i));
  }
  for (int i = 1; i <= kFiles; i++) {
    EXPECT_EQ(p.peer->Expect(Command::M_GOT), Sprintf("f%02d.pkt 6 0", i));
  }
  p.peer->Cmd(Command::M_EOB, "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  EXPECT_EQ(p.result.FilesReceived.size(), static_cast<size_t>(kFiles));
  EXPECT_LE(most_in_hand, kInFlight);
  size_t last_after = 0;
  // Checks the order within each file (handler done, M_GOT sent, FileReceived called) and that
  // FileReceived follows the order of arrival. The "done" events of different files may come in
  // any order.
  for (int i = 1; i <= kFiles; i++) {
    std::string name = Sprintf("f%02d.pkt", i);
    size_t done = log.At("done " + name), got = log.At("M_GOT " + name + " 6 0"),
           after = log.At("after " + name);
    EXPECT_LT(done, got) << name;
    EXPECT_LT(got, after) << name;
    if (i > 1) {
      EXPECT_GT(after, last_after) << name;
    }
    last_after = after;
  }
}

TEST(Session, NoFileIsConfirmedAfterOneFailed) {
  // b.pkt fails once c.pkt's handler has succeeded: the session ends with
  // b's error and confirms neither; the peer sends both again.
  std::promise<void> c_done;
  auto c_future = c_done.get_future();
  std::mutex mu;
  std::vector<std::string> after;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  // More than the three files sent, so c.pkt's handler can run while b.pkt's is waiting for it;
  // with a limit of 1 the wait below would time out.
  cfg.FilesInFlight = 4;
  peer.ReceiveFileFn = [&](const InboundFile& info, mail::ByteReader& r) -> Error {
    EXPECT_TRUE(mail::ReadAll(r).ok());
    // Signalled just before c.pkt's handler returns success, so b.pkt fails with c.pkt as good as
    // taken.
    if (info.Name == "c.pkt") c_done.set_value();
    if (info.Name != "b.pkt") return {};
    EXPECT_EQ(c_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return Error::New("disk full");
  };
  peer.FileReceivedFn = [&](const InboundFile& info) -> Error {
    std::lock_guard lock(mu);
    after.push_back(info.Name);
    return {};
  };
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  for (const char* name : {"a.pkt", "b.pkt", "c.pkt"}) {
    p.peer->Cmd(Command::M_FILE, Sprintf("%s 1 0 0", name));
    p.peer->Data("x");
  }
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), "a.pkt 1 0");
  // c.pkt gets no M_GOT although its handler succeeded: confirmations go out in order of arrival,
  // and b.pkt before it failed.
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), "<eof>");
  EXPECT_EQ(p.Wait().Text(), "binkp: receiving: handling received file b.pkt: disk full");
  EXPECT_THAT(p.result.FilesReceived, ElementsAre("a.pkt"));
  EXPECT_THAT(after, ElementsAre("a.pkt"));
}

TEST(Session, LargeFileReachesASlowHandlerWhole) {
  // The handler sleeps between large reads, so the session fills the ring
  // and must wait for room without losing or reordering a byte.
  std::string big = Pattern(3 * 1024 * 1024 + 17, 9);
  std::string got;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  peer.ReceiveFileFn = [&](const InboundFile&, mail::ByteReader& r) -> Error {
    // Larger than one frame, so a read can take the data of several frames at once.
    std::vector<char> buf(300 * 1024);
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
      got.append(buf.data(), *n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  p.peer->Cmd(Command::M_FILE, Sprintf("big.pkt %d 0 0", big.size()));
  // substr shortens the last piece to what is left.
  for (size_t off = 0; off < big.size(); off += kMaxFramePayload) {
    p.peer->Data(big.substr(off, kMaxFramePayload));
  }
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), Sprintf("big.pkt %d 0", big.size()));
  p.peer->Cmd(Command::M_EOB, "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  // Compared inside EXPECT_TRUE so that a failure prints the length and not megabytes of binary
  // data.
  EXPECT_TRUE(got == big) << got.size();
}

TEST(Session, WireVersionIsTheMailersVersion) {
  std::string_view v = kMailerVersion;
  // Leaves what follows " v": from "X v1.2", where find gives 1, it drops 3 characters and keeps
  // "1.2". The constant has to contain " v".
  v.remove_prefix(v.find(" v") + 2);
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  AnswerPair p(cfg, &peer);
  std::vector<std::string> lines;
  for (;;) {
    // Reads frames directly, because ScriptPeer::Next throws away the M_NUL frames this test is
    // about. The loop ends at M_ADR, so the lines must come before it.
    auto f = ReadFrame(*p.peer->stream());
    ASSERT_TRUE(f.ok());
    if (f->IsCommand(Command::M_ADR)) break;
    if (f->IsCommand(Command::M_NUL)) lines.emplace_back(f->argument());
  }
  EXPECT_THAT(lines, ::testing::Contains(Sprintf("VER Quorvalis-BinkP/%s binkp/1.1", v)));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(Sprintf("BUILD %s ", v))));
  p.peer->Close();
  (void)p.Wait();
}

TEST(Session, FileTimesBeyondAnyClockAreClampedAndEchoed) {
  Inbox inbox;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  peer.ReceiveFileFn = inbox.Fn();
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2", "binkp/1.0");
  p.peer->Cmd(Command::M_PWD, "-");
  // Too far ahead for a clock counting nanoseconds in 64 bits, which ends near 9.22e9 seconds.
  // Unclamped, 17000000000 seconds would wrap to about -1.45e9, a time before 1970.
  p.peer->Cmd(Command::M_FILE, "far.pkt 3 17000000000 0");
  p.peer->Data("abc");
  // The acknowledgement repeats the peer's own number.
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), "far.pkt 3 17000000000");
  p.peer->Cmd(Command::M_EOB, "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  EXPECT_EQ(inbox.files["far.pkt"], "abc");
  // A late time shows that the value was clamped at the upper end and did not wrap.
  EXPECT_GT(inbox.infos["far.pkt"].ModTime, TimePoint(std::chrono::seconds(4000000000)));
}

// Three of ten bytes arrive, then a command. The session's error and the error the handler's
// reader gets are checked separately, since the handler must be released and not left waiting for
// the other seven bytes.
TEST(Session, PeerFailuresMidFile) {
  struct Case {
    Command cmd;
    std::string want, reader_err;
  };
  const Case cases[] = {
      {Command::M_ERR, "binkp: receiving: peer reported error: disk full",
       "peer ended the session during f.pkt"},
      {Command::M_BSY, "binkp: receiving: peer busy: disk full",
       "peer ended the session during f.pkt"},
      {Command::M_FILE, "binkp: receiving: unexpected command frame mid-transfer of f.pkt",
       "unexpected command frame mid-file"},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    Config cfg = Base("2:5020/1");
    FunctionPeer peer;
    peer.ReceiveFileFn = inbox.Fn();
    AnswerPair p(cfg, &peer);
    p.peer->Intro("2:5020/2");
    p.peer->Cmd(Command::M_PWD, "-");
    p.peer->Cmd(Command::M_FILE, "f.pkt 10 0 0");
    p.peer->Data("abc");
    p.peer->Cmd(c.cmd, "disk full");
    EXPECT_EQ(p.Wait().Text(), c.want);
    // Read without the lock, so this relies on the handlers being finished when Answer returns.
    EXPECT_THAT(inbox.errors, ElementsAre(c.reader_err));
  }
}

TEST(Session, ShortOutboundFileFails) {
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  OutboundFile f = MemFile("short.pkt", "abc");
  // Announces ten bytes while the reader holds three. The session has to fail, because the peer
  // would go on waiting for the other seven.
  f.Size = 10;
  cfg.OutboundFiles = {f};
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2");
  p.peer->Cmd(Command::M_PWD, "-");
  EXPECT_EQ(p.Wait().Text(), "binkp: sending: outbound file short.pkt: sent 3 bytes, want 10");
}

TEST(Session, SkipAndResume) {
  // M_SKIP settles a file without confirming it; M_GET sends it again from
  // the asked offset. Either way the batch completes.
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  std::string big = Pattern(100000, 3);
  cfg.OutboundFiles = {MemFile("skip.pkt", "skipped"), MemFile("big.pkt", big)};
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2");
  p.peer->Cmd(Command::M_PWD, "-");
  EXPECT_EQ(p.peer->Expect(Command::M_FILE), "skip.pkt 7 1700000000 0");
  p.peer->Cmd(Command::M_SKIP, "skip.pkt 7 1700000000");
  // Expect passes over any data frames of skip.pkt sent before the M_SKIP was handled.
  EXPECT_EQ(p.peer->Expect(Command::M_FILE), "big.pkt 100000 1700000000 0");
  // A file is named by the name, size and time of its offer; the last number is the offset to
  // start from.
  p.peer->Cmd(Command::M_GET, "big.pkt 100000 1700000000 40000");
  // Data of the first offer may still arrive; then the file comes again.
  std::string resumed;
  // Frames read here belong to the first offer and must not be added to resumed.
  for (;;) {
    Frame f = p.peer->Next();
    ASSERT_NE(f.payload, "\xff");
    if (f.IsCommand(Command::M_FILE)) {
      EXPECT_EQ(f.argument(), "big.pkt 100000 1700000000 40000");
      break;
    }
    ASSERT_TRUE(f.is_data);
  }
  // 100000 - 40000 = 60000 bytes are left to come.
  while (resumed.size() < 60000) {
    Frame f = p.peer->Next();
    ASSERT_TRUE(f.is_data);
    resumed += f.payload;
  }
  EXPECT_EQ(resumed, big.substr(40000));
  p.peer->Cmd(Command::M_GOT, "big.pkt 100000 1700000000");
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  // big.pkt moved, so a second (empty) batch runs before the session ends.
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  // skip.pkt is not listed: a skipped file is settled but was never confirmed.
  EXPECT_THAT(p.result.FilesSent, ElementsAre("big.pkt"));
}

// The count includes "." and ".." and the descriptor opendir itself uses, so only the difference
// between two calls has a meaning.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) n++;
  if (d != nullptr) ::closedir(d);
  return n;
}

TEST(FileFromDisk, StreamsLazilyWithinTheAnnouncedSize) {
  testing::TempDir tmp;
  std::string data = Pattern(70000, 5);
  ASSERT_TRUE(WriteFile(tmp.Join("a.zip"), data).ok());
  // Prepared files hold no descriptor until they are read.
  int before = OpenFds();
  std::vector<OutboundFile> files;
  // Fifty files, so that even one descriptor held by each would be plain in the count.
  for (int i = 0; i < 50; i++) files.push_back(FileFromDisk("a.zip", tmp.Join("a.zip"), 70000, {}));
  EXPECT_EQ(OpenFds(), before);

  auto readAll = [](OutboundFile& f) { return mail::ReadAll(*f.Data); };
  EXPECT_EQ(*readAll(files[0]), data);
  EXPECT_EQ(OpenFds(), before);  // closed at the end
  // A file that grew since it was counted yields only the announced bytes;
  // one that was removed fails at its first read.
  OutboundFile grown = FileFromDisk("a.zip", tmp.Join("a.zip"), 100, {});
  EXPECT_EQ(*readAll(grown), data.substr(0, 100));
  // Preparing a file that does not exist raises no error; the failure comes when it is read.
  OutboundFile gone = FileFromDisk("b.zip", tmp.Join("b.zip"), 5, {});
  EXPECT_FALSE(readAll(gone).ok());
}

// The exchange of SkipAndResume with a file on disk: the reader from FileFromDisk must be able to
// move to the asked offset, even after it has begun to send from the start.
TEST(Session, DiskFileResumesFromTheAskedOffset) {
  testing::TempDir tmp;
  std::string big = Pattern(100000, 9);
  ASSERT_TRUE(WriteFile(tmp.Join("big.zip"), big).ok());
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  cfg.OutboundFiles = {FileFromDisk("big.zip", tmp.Join("big.zip"), 100000,
                                    TimePoint(std::chrono::seconds(1700000000)))};
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2");
  p.peer->Cmd(Command::M_PWD, "-");
  EXPECT_EQ(p.peer->Expect(Command::M_FILE), "big.zip 100000 1700000000 0");
  p.peer->Cmd(Command::M_GET, "big.zip 100000 1700000000 40000");
  for (;;) {
    Frame f = p.peer->Next();
    ASSERT_NE(f.payload, "\xff");
    if (f.IsCommand(Command::M_FILE)) {
      EXPECT_EQ(f.argument(), "big.zip 100000 1700000000 40000");
      break;
    }
    ASSERT_TRUE(f.is_data);
  }
  std::string resumed;
  while (resumed.size() < 60000) {
    Frame f = p.peer->Next();
    ASSERT_TRUE(f.is_data);
    resumed += f.payload;
  }
  EXPECT_EQ(resumed, big.substr(40000));
  p.peer->Cmd(Command::M_GOT, "big.zip 100000 1700000000");
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  // big.zip moved in the first batch, so under binkp/1.1 a second, empty one has to be ended too.
  p.peer->Cmd(Command::M_EOB, "");
  EXPECT_EQ(p.peer->Expect(Command::M_EOB), "");
  ASSERT_TRUE(p.Wait().ok()) << p.err.Text();
  EXPECT_THAT(p.result.FilesSent, ElementsAre("big.zip"));
}

TEST(Session, ContextDeadlineWins) {
  auto listener = std::move(*Listen("127.0.0.1:0"));
  std::unique_ptr<TcpConn> far;
  // far keeps the accepted connection open, so the session sees silence and not the end of input.
  std::thread acceptor([&] { far = std::move(*listener->Accept()); });
  Config c = Base("2:5020/2");
  c.OutboundFiles = {MemFile("a.pkt", "abc")};
  SessionSummary res;
  auto ctx = Context().WithTimeout(std::chrono::milliseconds(300));
  // The peer accepts and never speaks: the session ends with the deadline.
  Error err = Dial(ctx, listener->Addr(), c, NoPeer(), &res);
  acceptor.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  // The context's own error comes back with no "binkp:" prefix.
  EXPECT_EQ(err.Text(), "context deadline exceeded");
}

// A caller that never authenticates is hung up once the handshake's time is
// up, whether it says nothing at all or stops short of its password.
TEST(Session, HandshakeMustFinishInTime) {
  for (bool introduced : {false, true}) {
    SCOPED_TRACE(introduced ? "introduced, no password" : "silent");
    testing::FakeClock clock;
    Config cfg = Base("2:5020/1");
    FunctionPeer peer;
    cfg.Password = "pw";
    cfg.HandshakeTimeout = std::chrono::seconds(60);
    // Far above the handshake limit, so that advancing 61 seconds can exceed only that one.
    cfg.IdleTimeout = std::chrono::seconds(600);
    cfg.TimerClock = &clock;
    AnswerPair p(cfg, &peer);
    // The session has started (and taken its start time) once it speaks.
    ASSERT_EQ(p.peer->Expect(Command::M_ADR), "2:5020/1");
    if (introduced) p.peer->Intro("2:5020/2");
    clock.Advance(std::chrono::seconds(61));
    Error err = p.Wait();
    EXPECT_TRUE(Is(err, ErrTimedOut)) << err.Text();
    EXPECT_EQ(err.Text(), "binkp: handshake not completed within 1m0s");
    // The caller sees the connection end without ever getting an M_OK.
    EXPECT_EQ(p.peer->Expect(Command::M_OK), "<eof>");
  }
}

// A session may take as long as it needs while data moves (here a file
// arriving over 1000 seconds) and ends once nothing has moved for the idle
// limit.
TEST(Session, IdleLimitFollowsProgressNotTheClock) {
  testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  Config cfg = Base("2:5020/1");
  FunctionPeer peer;
  // The file below takes 1000 seconds of the fake clock, so this limit must stop counting once the
  // handshake is done.
  cfg.HandshakeTimeout = std::chrono::seconds(60);
  cfg.IdleTimeout = std::chrono::seconds(120);
  cfg.TimerClock = &clock;
  peer.ReceiveFileFn = [&](const InboundFile&, mail::ByteReader& r) -> Error {
    char buf[1000];
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
      std::lock_guard lock(mu);
      got += *n;
      cv.notify_all();
    }
  };
  AnswerPair p(cfg, &peer);
  p.peer->Intro("2:5020/2");
  p.peer->Cmd(Command::M_PWD, "-");
  ASSERT_EQ(p.peer->Expect(Command::M_OK), "");
  // Our side has nothing to send: once its batch has ended it only reads,
  // and all it writes from here on is the file's M_GOT.
  ASSERT_EQ(p.peer->Expect(Command::M_EOB), "");
  p.peer->Cmd(Command::M_FILE, "big.zip 20000 1700000000 0");
  for (size_t i = 1; i <= 20; i++) {
    p.peer->Data(std::string(1000, 'x'));
    {
      // Once the chunk is in, the session has seen it move.
      std::unique_lock lock(mu);
      // The clock may move only after the chunk has reached the handler; otherwise the session
      // could see the time pass first and count it as idle.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got == i * 1000; }));
    }
    // Each step of 50 seconds stays below the idle limit of 120, while the 20 steps together far
    // exceed it.
    clock.Advance(std::chrono::seconds(50));
  }
  EXPECT_EQ(p.peer->Expect(Command::M_GOT), "big.zip 20000 1700000000");
  // One second past the limit, with nothing sent since the M_GOT just read.
  clock.Advance(std::chrono::seconds(121));
  Error err = p.Wait();
  EXPECT_TRUE(Is(err, ErrTimedOut)) << err.Text();
  EXPECT_EQ(err.Text(), "binkp: no data moved for 2m0s");
  // The file stays in the summary although the session itself ended with an error.
  EXPECT_THAT(p.result.FilesReceived, ElementsAre("big.zip"));
}

// binkd's habits as an answerer: CRAM offer first, an M_ADR with a leading
// space and domains, OPT lines after M_ADR, M_OK with an argument, and two
// M_EOB in a row at the end. A caller without a password sends "-" and waits
// for M_OK before it offers anything.
TEST(Session, DialAcceptsBinkdHabits) {
  struct Case {
    std::string password, want_pwd;
  };
  const std::string challenge = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  // The expected answer is computed from the same challenge the script sends; without a password
  // the caller sends "-" and no digest.
  const Case cases[] = {{"Secret1", "CRAM-MD5-" + CramDigest("Secret1", challenge)}, {"", "-"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want_pwd);
    auto listener = std::move(*Listen("127.0.0.1:0"));
    std::string got_pwd, got_file;
    // The script answers on its own thread, since Dial blocks this one. got_pwd and got_file are
    // read only after the join.
    std::thread peer_thread([&] {
      ScriptPeer peer(std::move(*listener->Accept()));
      peer.Cmd(Command::M_NUL, "OPT CRAM-MD5-" + challenge);
      peer.Cmd(Command::M_NUL, "SYS Test Peer");
      peer.Cmd(Command::M_NUL, "VER binkd/1.1a-112/Linux binkp/1.1");
      // The leading space must not yield an empty first address, and the domains are kept as
      // given.
      peer.Cmd(Command::M_ADR, " 2:5020/1@fidonet 2:5020/10@fidonet");
      peer.Cmd(Command::M_NUL, "OPT NDA EXTCMD GZ");
      got_pwd = peer.Expect(Command::M_PWD);
      peer.Cmd(Command::M_OK, tc.password.empty() ? "non-secure" : "secure");
      got_file = peer.Expect(Command::M_FILE);
      peer.Cmd(Command::M_GOT, "a.pkt 3 1700000000");
      // The first M_EOB ends the batch with a.pkt. The second arrives before the caller has begun
      // its next batch and must be kept for it.
      peer.Cmd(Command::M_EOB, "");
      peer.Cmd(Command::M_EOB, "");
      EXPECT_EQ(peer.Expect(Command::M_EOB), "");
      EXPECT_EQ(peer.Expect(Command::M_EOB), "");  // the second, empty batch
      peer.Close();
    });
    Transcript log;
    Config c = Base("2:5020/2");
    c.Password = tc.password;
    c.OutboundFiles = {MemFile("a.pkt", "abc")};
    c.Recorder = &log;
    SessionSummary res;
    Error err = Dial(Timeout(), listener->Addr(), c, NoPeer(), &res);
    peer_thread.join();
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(got_pwd, tc.want_pwd);
    EXPECT_EQ(got_file, "a.pkt 3 1700000000 0");
    EXPECT_THAT(res.RemoteAddresses, ElementsAre("2:5020/1@fidonet", "2:5020/10@fidonet"));
    EXPECT_THAT(res.FilesSent, ElementsAre("a.pkt"));
    std::lock_guard lock(log.mu);
    // Looks for a prefix, because M_OK comes with an argument that differs between the cases.
    auto ok = std::find_if(log.lines.begin(), log.lines.end(),
                           [](const std::string& l) { return l.rfind("recv M_OK", 0) == 0; });
    auto file = std::find(log.lines.begin(), log.lines.end(), "send M_FILE a.pkt 3 1700000000 0");
    // Both iterators point into log.lines, so comparing them compares positions. Without an M_OK
    // the first is end() and the check fails.
    EXPECT_TRUE(ok < file) << "offered a file before M_OK";
  }
}

// Counts "." and ".." as well, and for /proc/self/fd the descriptor opendir uses. These are the
// same in each call, so two counts can be compared.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

// Peers that stop talking, send garbage, stop reading or close mid-file: each
// session ends with an error within the caller's deadline, and after many of
// them no thread and no descriptor is left behind.
TEST(Session, MisbehavingPeersEndSessionsWithoutLeaks) {
  enum Kind { kSilent, kGarbage, kStopsReading, kClosesMidFile };
  auto listener = std::move(*Listen("127.0.0.1:0"));
  const auto deadline = std::chrono::milliseconds(300);
  const std::string big = Pattern(8 * 1024 * 1024, 1);  // more than socket buffers hold
  // Runs one Dial against one peer of the given kind and joins the peer's thread, so whatever is
  // left over afterwards comes from the session.
  auto run = [&](Kind kind, int round) {
    std::promise<void> dial_returned;
    std::shared_future<void> dial_done = dial_returned.get_future().share();
    std::thread peer_thread([&] {
      auto conn = listener->Accept(Timeout());
      if (!conn) return;
      ScriptPeer peer(std::move(*conn));
      switch (kind) {
        case kSilent:
          break;
        case kGarbage: {
          // Length and bytes change with the round, so the garbage is not the same each time.
          std::string junk = Pattern(97 + round, round);
          (void)(*peer.conn().Write(junk));
          break;
        }
        case kStopsReading:
          // Sends the whole answerer's side of the handshake without waiting for the password, so
          // Dial goes on to its large file.
          peer.Intro("2:5020/1");
          peer.Cmd(Command::M_OK, "secure");
          // Reads nothing until the session has given up, so our writes
          // block until the deadline.
          dial_done.wait();
          break;
        case kClosesMidFile:
          peer.Intro("2:5020/1");
          EXPECT_EQ(peer.Expect(Command::M_PWD), "-");
          peer.Cmd(Command::M_OK, "");
          EXPECT_EQ(peer.Expect(Command::M_EOB), "");  // we have nothing to send
          peer.Cmd(Command::M_FILE, "cut.pkt 100000 1700000000 0");
          peer.Data(std::string(3000, 'x'));
          // Returns without WaitClosed, as the connection is already closed.
          peer.Close();
          return;
      }
      // Holds the connection open until Dial closes it. Closing earlier would show the session an
      // end of input where the test wants the deadline.
      ScriptPeer::WaitClosed(peer.conn());
    });
    Inbox inbox;
    Config c = Base("2:5020/2");
    FunctionPeer client_peer;
    client_peer.ReceiveFileFn = inbox.Fn();
    if (kind == kStopsReading) c.OutboundFiles = {MemFile("big.pkt", big)};
    SessionSummary res;
    const auto start = std::chrono::steady_clock::now();
    Error err = Dial(Context().WithTimeout(deadline), listener->Addr(), c, client_peer, &res);
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the join, because the peer that stops reading waits for this signal.
    dial_returned.set_value();
    peer_thread.join();
    EXPECT_TRUE(err.failed()) << "kind " << kind;
    // The deadline bounds the session; the margin is for a loaded machine.
    EXPECT_LT(took, deadline + std::chrono::seconds(5)) << "kind " << kind << ": " << err.Text();
    // These two kinds can end only through the deadline. For garbage the exact error is left open,
    // since it depends on how the bytes parse.
    if (kind == kSilent || kind == kStopsReading) {
      EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
    }
    if (kind == kClosesMidFile) {
      EXPECT_EQ(err.Text(), "binkp: receiving: unexpected EOF");
      EXPECT_THAT(inbox.errors, ElementsAre("unexpected EOF"));
      // Inbox stores a file only at its proper end, so the 3000 of 100000 bytes leave no entry.
      EXPECT_TRUE(inbox.files.empty());
    }
  };
  run(kGarbage, 0);  // warm-up: anything created once per process exists now
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t fds_before = CountEntries("/proc/self/fd");
  // Forty sessions, ten of each kind, so even a leak in a single kind would add up to ten.
  for (int round = 0; round < 10; round++) {
    for (Kind kind : {kSilent, kGarbage, kStopsReading, kClosesMidFile}) run(kind, round);
  }
  // A joined thread may still be listed for a moment after its join, so
  // the warm-up's count can be one high; a leak only ever adds threads.
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

TEST(Session, AnswerNeedsAddresses) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // b takes ownership of the other end, so both descriptors are closed and a has a live peer
  // during the call.
  TcpConn a(fds[0]), b(fds[1]);
  SessionSummary res;
  EXPECT_EQ(Answer(Timeout(), a, Config{}, NoPeer(), &res).Text(),
            "binkp: answer: no OurAddresses configured");
}

TEST(Session, TimeLine) {
  // The current time has no fixed text, so only the shape is checked. The zone must be a sign and
  // four digits; a name such as GMT would not match.
  std::string t = FormatTimeLine(std::chrono::system_clock::now());
  EXPECT_THAT(t, ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}"));
}

}  // namespace
}  // namespace quorvalis::binkp
