/*
 * Runs a real ConnServer on a loopback port and checks which connections it serves, which it
 * refuses and why, and how it shuts down. Start puts Serve on its own thread and records the
 * address, so it has to come before the first Call. Call tells a served client from a refused one
 * by whether the greeting arrives. Refusals come in through a callback that appends to refusals_
 * under mu_, and WaitRefusals blocks on cv_ until enough have been recorded. TearDown stops the
 * server and joins the thread.
 */
#include "base/conn_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <vector>

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

// A server whose handler greets, then holds the connection until the client
// hangs up or the server shuts down; refusals are recorded.
class Served : public ::testing::Test {
 protected:
  // Overwrites name and refused whatever the test passed, and leaves the other options as given.
  void Start(ConnServerOptions options) {
    options.name = "test";
    options.refused = [this](const std::string&, Refusal why) {
      std::lock_guard lock(mu_);
      refusals_.push_back(why);
      cv_.notify_all();
    };
    server_ = std::make_unique<ConnServer>(
        std::move(options), [](const Context& ctx, std::unique_ptr<TcpConn> conn) {
          // Closing the connection on cancel makes the blocked Read below fail, which is how a
          // shutdown gets the handler to return. The registration is a local, so it is released
          // before conn, the object its callback uses, is destroyed.
          auto hangup = ctx.OnCancel([&conn] { (void)conn->Close(); });
          (void)conn->Write("hi");
          char buf[64];
          while (conn->Read(buf).ok()) {
          }
        });
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    // Port 0 lets the system choose a free port, so the real address must be read here, before the
    // listener moves into the thread.
    addr_ = (*listener)->Addr();
    serving_ = std::thread([this, l = std::move(*listener)]() mutable {
      // Written on the serving thread without a lock, so a test may read result_ only after
      // joining serving_.
      result_ = server_->Serve(std::move(l));
    });
  }
  void TearDown() override {
    // Shutdown comes first because the join waits for Serve to return. A test may have joined
    // already, hence the joinable check.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  // A client that was served reads the greeting; a refused one reads EOF.
  std::pair<std::unique_ptr<TcpConn>, bool> Call() {
    auto c = Dial(Context().WithTimeout(5s), addr_);
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    char buf[2];
    bool served = (*c)->ReadFull(buf).ok();
    // The caller gets the connection too, because holding it keeps its place in the server
    // occupied.
    return {std::move(*c), served};
  }
  std::vector<Refusal> WaitRefusals(size_t n) {
    std::unique_lock lock(mu_);
    // After 5 seconds the list is returned as it stands, so a missing refusal fails the comparison
    // instead of hanging the test.
    cv_.wait_for(lock, 5s, [&] { return refusals_.size() >= n; });
    return refusals_;
  }

  std::unique_ptr<ConnServer> server_;
  std::thread serving_;
  std::string addr_;
  Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Refusal> refusals_;
};

TEST_F(Served, CapsConnectionsOverallAndPerAddress) {
  std::atomic<int> per_address = 0;
  ConnServerOptions options;
  options.max_connections = 2;
  options.max_per_address = [&] { return per_address.load(); };
  Start(options);
  auto a = Call();
  auto b = Call();
  EXPECT_TRUE(a.second && b.second);
  auto c = Call();
  EXPECT_FALSE(c.second);
  EXPECT_EQ(WaitRefusals(1), std::vector<Refusal>{Refusal::kServerFull});

  // A hang-up frees its place.
  a.first.reset();
  // The server notices the hang-up on its own threads, so poll for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && server_->Active() > 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Active(), 1);
  // Only b is left, one of two places, so the overall cap cannot be what turns d away. It is b's
  // address, shared with d, that is full.
  per_address = 1;  // read at each accept
  auto d = Call();
  EXPECT_FALSE(d.second);
  EXPECT_EQ(WaitRefusals(2).back(), Refusal::kAddressFull);
  per_address = 0;
  EXPECT_TRUE(Call().second);
}

TEST_F(Served, ThreadThatCannotStartRefusesOnlyThatConnection) {
  Start({});
  std::atomic<bool> fail = true;
  // Throws what std::jthread itself throws when the system has no thread to give. The flag is
  // atomic because the starter may run on a different thread from the test body.
  server_->SetThreadStarter([&fail](std::function<void()> fn) {
    if (fail) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(fn));
  });
  EXPECT_FALSE(Call().second);
  EXPECT_EQ(WaitRefusals(1), std::vector<Refusal>{Refusal::kNoThread});
  EXPECT_EQ(server_->Active(), 0);
  fail = false;
  // Serving again proves that the accept loop outlived the exception.
  EXPECT_TRUE(Call().second);
  EXPECT_EQ(server_->ListeningAddr(), addr_);
}

TEST_F(Served, ShutdownHangsUpAndJoins) {
  Start({});
  auto a = Call();
  auto b = Call();
  ASSERT_TRUE(a.second && b.second);
  server_->Shutdown();
  // Joining here makes result_ readable below. TearDown then calls Shutdown a second time and
  // skips the join.
  serving_.join();
  EXPECT_EQ(server_->Active(), 0);
  EXPECT_TRUE(Is(result_, ErrClosed)) << result_.Text();
  EXPECT_EQ(result_.Text(), "test: accept: use of closed connection");
  char buf[1];
  // Call has already consumed the greeting, so the only thing left to read is the end of the
  // stream.
  EXPECT_TRUE(Is(a.first->Read(buf).error(), ErrEOF));
}

// A refused peer reads its own notice to the end, then the close, even when
// it has already sent something (closing with its bytes unread would reset
// the connection under the notice).
TEST_F(Served, RefusedPeerReadsTheNoticeForItsRefusal) {
  std::atomic<int> per_address = 1;
  ConnServerOptions options;
  options.max_connections = 2;
  options.max_per_address = [&] { return per_address.load(); };
  options.refusal_notice = [](Refusal why) {
    return "\r\n" + std::string(RefusalLine(why)) + "\r\n";
  };
  Start(options);
  // What a refused peer reads up to the close.
  auto refused = [&] {
    auto conn = Dial(Context().WithTimeout(5s), addr_);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return std::string();
    EXPECT_TRUE((*conn)->Write(std::string(64 * 1024, 'x')).ok());
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::string got;
    char buf[256];
    for (;;) {
      auto n = (*conn)->Read(buf);
      // The end has to be a plain EOF. A reset would fail the check even if the whole notice had
      // arrived.
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
        return got;
      }
      got.append(buf, *n);
    }
  };
  auto first = Call();
  ASSERT_TRUE(first.second);
  EXPECT_EQ(refused(), "\r\n" + std::string(kAddressFullLine) + "\r\n");
  // Lifting the address limit lets second in. It fills the last of the two places, so the next
  // refusal has the other reason and the other notice.
  per_address = 0;
  auto second = Call();
  ASSERT_TRUE(second.second);
  EXPECT_EQ(refused(), "\r\n" + std::string(kBusyLine) + "\r\n");
  EXPECT_EQ(WaitRefusals(2),
            (std::vector<Refusal>{Refusal::kAddressFull, Refusal::kServerFull}));
}

TEST(ConnServer, ListenFailure) {
  // Stays open for the whole test so that its port is in use when the server tries to listen on
  // it.
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  ConnServerOptions options;
  options.name = "test";
  ConnServer server(options, [](const Context&, std::unique_ptr<TcpConn>) {});
  Error err = server.ListenAndServe((*taken)->Addr());
  // rfind from position 0 is a prefix test. The system's own reason after the prefix is left open.
  EXPECT_EQ(err.Text().rfind("test: listen " + (*taken)->Addr() + ": ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace quorvalis
