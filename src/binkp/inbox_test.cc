// The Inbox's thread contract, with the handlers held at gates the test
// opens: each file's M_GOT follows its own handler's return, in arrival
// order, never after a failure, while later files go on arriving.
#include "binkp/inbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "binkp/outbox.h"
#include "binkp/wire.h"
#include "testing/testing.h"

namespace quorvalis::binkp {
namespace {

using ::testing::ElementsAre;

// The system's side: every handler reads its file whole, then waits at its
// gate until the test opens it with the handler's result. Handler returns,
// FileReceived calls and the M_GOTs written (through the recorder) go into
// one log, in the order they happened.
class GatedPeer final : public Peer, public SessionRecorder {
 public:
  Error ReceiveFile(const InboundFile& file, mail::ByteReader& data) override {
    auto all = mail::ReadAll(data);
    std::unique_lock lock(mu_);
    if (!all) {
      events_.push_back("cut " + file.Name + ": " + all.error().Text());
      cv_.notify_all();
      return all.error();
    }
    begun_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gates_.count(file.Name) != 0 || fail_all_; });
    events_.push_back("done " + file.Name);
    cv_.notify_all();
    return fail_all_ ? Error::New("test ended") : gates_[file.Name];
  }
  Error FileReceived(const InboundFile& file) override {
    Add("after " + file.Name);
    return {};
  }
  void RecordFrame(std::string_view direction, std::string_view line) override {
    if (direction == "send") Add(std::string(line));
  }

  // Lets the handler of name return result, and waits until it has.
  void Open(const std::string& name, Error result = {}) {
    std::unique_lock lock(mu_);
    gates_[name] = std::move(result);
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events_.begin(), events_.end(), "done " + name) != events_.end();
    }));
  }
  // Waits until an event that begins with prefix has happened.
  void Await(const std::string& prefix) {
    ASSERT_TRUE(Happened(prefix, std::chrono::seconds(20))) << prefix;
  }
  // Whether an event that begins with prefix happens within timeout.
  bool Happened(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    });
  }
  // Opens every gate with a failure (a test that failed half-way ends).
  void FailAll() {
    std::lock_guard lock(mu_);
    fail_all_ = true;
    cv_.notify_all();
  }
  // Waits until n handlers hold their whole file.
  void AwaitBegun(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return begun_ == n; }));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Error> gates_;
  std::vector<std::string> events_;
  int begun_ = 0;
  bool fail_all_ = false;
};

// An Inbox on one end of a socket pair, its batch received on a thread of
// its own; the test plays the remote mailer on the other end.
class InboxRun {
 public:
  explicit InboxRun(int files_in_flight) {
    theirs_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    cfg_.FilesInFlight = files_in_flight;
    inbox_.Start();
    receiver_ = std::jthread([this] { err_ = inbox_.ReceiveBatch(&received_, &peer_closed_); });
  }
  ~InboxRun() {
    peer.FailAll();
    (void)ours_->Close();
  }

  void File(const std::string& name, const std::string& data) {
    ASSERT_TRUE(
        WriteCommandFrame(far_, Command::M_FILE, Sprintf("%s %d 0 0", name, data.size())).ok());
    ASSERT_TRUE(WriteDataFrame(far_, data).ok());
  }
  void Data(const std::string& data) { ASSERT_TRUE(WriteDataFrame(far_, data).ok()); }
  void Cmd(Command c, const std::string& arg) { ASSERT_TRUE(WriteCommandFrame(far_, c, arg).ok()); }
  // The batch's end: what ReceiveBatch returned, once Finish has joined
  // every thread of the Inbox.
  Error Finish() {
    receiver_.join();
    inbox_.Finish(/*abandon=*/err_.failed());
    return err_;
  }
  // The command frames we wrote, up to the end of the connection.
  std::vector<std::string> Written() {
    (void)ours_->Close();
    std::vector<std::string> lines;
    for (;;) {
      auto f = ReadFrame(far_);
      if (!f) return lines;
      lines.push_back(FrameLine(f->is_data, f->payload));
    }
  }

  GatedPeer peer;
  SessionSummary summary;
  size_t received() const { return received_; }

 private:
  static std::pair<int, int> SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
  }
  std::pair<int, int> fds_ = SocketPair();
  std::unique_ptr<TcpConn> ours_ = std::make_unique<TcpConn>(fds_.first);
  std::unique_ptr<TcpConn> theirs_ = std::make_unique<TcpConn>(fds_.second);
  TcpStream near_{*ours_};
  TcpStream far_{*theirs_};
  testing::FakeClock clock_;
  Config cfg_;
  Wire wire_{near_, clock_, &peer};
  Outbox outbox_{wire_, &summary};
  Inbox inbox_{wire_, outbox_, cfg_, peer, &summary};
  std::jthread receiver_;
  Error err_;
  size_t received_ = 0;
  bool peer_closed_ = false;
};

TEST(Inbox, EachFileIsConfirmedAfterItsOwnHandlerInArrivalOrder) {
  InboxRun run(3);
  run.File("a.pkt", "first");
  run.File("b.pkt", "second");
  run.File("c.pkt", "third");
  run.Cmd(Command::M_EOB, "");
  // All three are in hand at once: the reading went on past held handlers.
  run.peer.AwaitBegun(3);
  // Handlers return last to first; confirmations still go first to last,
  // each after its own handler and before the next file's FileReceived.
  run.peer.Open("c.pkt");
  run.peer.Open("b.pkt");
  run.peer.Open("a.pkt");
  ASSERT_TRUE(run.Finish().ok());
  EXPECT_THAT(run.peer.events(), ElementsAre("done c.pkt", "done b.pkt", "done a.pkt",
                                             "M_GOT a.pkt 5 0", "after a.pkt", "M_GOT b.pkt 6 0",
                                             "after b.pkt", "M_GOT c.pkt 5 0", "after c.pkt"));
  EXPECT_THAT(run.summary.FilesReceived, ElementsAre("a.pkt", "b.pkt", "c.pkt"));
  EXPECT_EQ(run.received(), 3u);
}

TEST(Inbox, NothingIsConfirmedAfterAFailure) {
  // b fails while c and d, behind it, have succeeded: a (before it) is
  // confirmed, b, c and d are not, and the connection is closed.
  InboxRun run(4);
  for (const char* name : {"a.pkt", "b.pkt", "c.pkt", "d.pkt"}) run.File(name, "x");
  run.peer.AwaitBegun(4);
  run.peer.Open("c.pkt");
  run.peer.Open("d.pkt");
  run.peer.Open("b.pkt", Error::New("disk full"));
  run.peer.Open("a.pkt");
  EXPECT_EQ(run.Finish().Text(), "handling received file b.pkt: disk full");
  EXPECT_THAT(run.peer.events(), ElementsAre("done c.pkt", "done d.pkt", "done b.pkt", "done a.pkt",
                                             "M_GOT a.pkt 1 0", "after a.pkt"));
  EXPECT_THAT(run.summary.FilesReceived, ElementsAre("a.pkt"));
  EXPECT_THAT(run.Written(), ElementsAre("M_GOT a.pkt 1 0"));
}

TEST(Inbox, AFileCutShortIsNeverConfirmedAndTheNextOneIs) {
  // The peer ends its batch in the middle of b: b's handler sees the cut and
  // is not confirmed; a, whole, is, once its handler returns.
  InboxRun run(2);
  run.File("a.pkt", "whole");
  run.Cmd(Command::M_FILE, "b.pkt 10 0 0");
  run.Data("abc");
  run.Cmd(Command::M_EOB, "");
  run.peer.Await("cut b.pkt: peer sent M_EOB before finishing b.pkt (3/10 bytes)");
  run.peer.Open("a.pkt");
  ASSERT_TRUE(run.Finish().ok());
  EXPECT_THAT(run.peer.events(),
              ElementsAre("cut b.pkt: peer sent M_EOB before finishing b.pkt (3/10 bytes)",
                          "done a.pkt", "M_GOT a.pkt 5 0", "after a.pkt"));
  EXPECT_EQ(run.received(), 1u);
}

TEST(Inbox, APeerSilentMidFileTimesOutWithoutConfirming) {
  // The peer stops in the middle of b while a, whole, is still in its
  // handler. Once the idle limit has passed on the session's clock the
  // session ends: b's handler sees its file cut short, a's M_GOT never goes
  // out, and nothing counts as received.
  testing::FakeClock clock;
  GatedPeer peer;
  Config cfg;
  cfg.OurAddresses = {"2:5020/1"};
  cfg.FilesInFlight = 2;
  cfg.IdleTimeout = std::chrono::seconds(120);
  cfg.TimerClock = &clock;
  cfg.Recorder = &peer;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TcpConn ours(fds[0]), theirs(fds[1]);
  theirs.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  TcpStream far(theirs);
  SessionSummary summary;
  Error err;
  std::jthread session([&] {
    err = Answer(Context().WithTimeout(std::chrono::seconds(30)), ours, cfg, peer, &summary);
  });
  ASSERT_TRUE(WriteCommandFrame(far, Command::M_NUL, "VER Script/1 binkp/1.0").ok());
  ASSERT_TRUE(WriteCommandFrame(far, Command::M_ADR, "2:5020/2").ok());
  ASSERT_TRUE(WriteCommandFrame(far, Command::M_PWD, "-").ok());
  ASSERT_TRUE(WriteCommandFrame(far, Command::M_FILE, "a.pkt 5 0 0").ok());
  ASSERT_TRUE(WriteDataFrame(far, "whole").ok());
  ASSERT_TRUE(WriteCommandFrame(far, Command::M_FILE, "b.pkt 100 0 0").ok());
  ASSERT_TRUE(WriteDataFrame(far, "part").ok());
  peer.AwaitBegun(1);
  // The session may still be taking in the last bytes (they count as data
  // moving, at the clock's time): move the clock on until it gives up.
  bool cut = false;
  for (int i = 0; i < 20 && !cut; i++) {
    clock.Advance(std::chrono::seconds(121));
    cut = peer.Happened("cut b.pkt: ", std::chrono::seconds(1));
  }
  if (!cut) peer.FailAll();  // lets the session end
  ASSERT_TRUE(cut);
  peer.Open("a.pkt");
  session.join();
  EXPECT_TRUE(Is(err, ErrTimedOut)) << err.Text();
  EXPECT_EQ(err.Text(), "binkp: no data moved for 2m0s");
  for (const auto& e : peer.events()) EXPECT_EQ(e.rfind("M_GOT", 0), std::string::npos) << e;
  EXPECT_TRUE(summary.FilesReceived.empty());
}

}  // namespace
}  // namespace quorvalis::binkp
