#include "base/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

TEST(Net, SplitHostPortForms) {
  EXPECT_EQ(*SplitHostPort(":2323"), (std::pair<std::string, std::string>{"", "2323"}));
  EXPECT_EQ(*SplitHostPort("[::1]:24554"), (std::pair<std::string, std::string>{"::1", "24554"}));
  EXPECT_EQ(*SplitHostPort("hub.example:24554"),
            (std::pair<std::string, std::string>{"hub.example", "24554"}));
  EXPECT_FALSE(SplitHostPort("nohost").ok());
  EXPECT_EQ(JoinHostPort("::1", "1"), "[::1]:1");
}

TEST(Net, EchoDeadlineAndCloseWakeBlockedCalls) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  std::string addr = (*listener)->Addr();
  std::thread server([&] {
    auto c = (*listener)->Accept();
    ASSERT_TRUE(c.ok());
    char buf[16];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE((*c)->Write(std::string_view(buf, *n)).ok());
    // Wait for the client to hang up.
    auto end = (*c)->Read(buf);
    EXPECT_TRUE(Is(end.error(), ErrEOF));
  });
  auto conn = Dial(Context().WithTimeout(5s), addr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), addr);
  EXPECT_EQ((*conn)->RemoteIP(), "127.0.0.1");
  ASSERT_TRUE((*conn)->Write("ping").ok());
  char buf[4];
  ASSERT_TRUE((*conn)->ReadFull(buf).ok());
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  // Nothing more comes: the deadline ends the read.
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(Is((*conn)->Read(buf).error(), ErrTimeout));
  (*conn)->SetReadDeadline(std::nullopt);
  // A blocked reader wakes on Close from another thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)(*conn)->Close();
  });
  EXPECT_TRUE(Is((*conn)->Read(buf).error(), ErrClosed));
  closer.join();
  server.join();
}

TEST(Net, ListenerCloseAndCancelWakeAccept) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  Context ctx = Context().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(Is((*listener)->Accept(ctx).error(), ErrCanceled));
  canceller.join();
  std::thread closer([&] { (*listener)->Close(); });
  EXPECT_TRUE(Is((*listener)->Accept().error(), ErrClosed));
  closer.join();
}

// A write waits while the peer takes nothing for at most the write timeout,
// however long the whole write takes while the peer keeps reading.
TEST(Net, WriteTimeoutEndsAStalledWriteButNotASlowOne) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  constexpr auto kTimeout = 150ms;
  const std::string data(1 << 20, 'x');
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "slow reader" : "stalled reader");
    const int fd = testing::DialTinyWindow((*listener)->Port());
    ASSERT_GE(fd, 0);
    TcpConn peer(fd);
    auto conn = (*listener)->Accept(Context().WithTimeout(5s));
    ASSERT_TRUE(conn.ok());
    int small = 1;  // so that the kernel cannot take the whole write at once
    ::setsockopt((*conn)->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    (*conn)->SetWriteTimeout(kTimeout);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[4096];
      peer.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
      while (reads && !done) {
        std::this_thread::sleep_for(2ms);  // a slow line, never silent for long
        if (!peer.Read(buf).ok()) return;
      }
    });
    // Without the timeout the stalled write would wait for good: hang up
    // after a while, which fails the case rather than the whole run.
    Context backstop = Context().WithCancel();
    std::thread hangup([&] {
      if (backstop.Wait(30s)) (void)(*conn)->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<size_t> n = (*conn)->Write(data);
    const auto took = std::chrono::steady_clock::now() - start;
    backstop.Cancel();
    hangup.join();
    done = true;
    (void)(*conn)->Close();
    reader.join();
    if (reads) {
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(*n, data.size());
      ASSERT_GT(took, kTimeout) << "the write never waited: the case shows nothing";
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(Is(n.error(), ErrTimeout)) << n.error().Text();
    }
  }
}

TEST(Net, ListenOnBusyPortAndDialRefused) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string addr = (*first)->Addr();
  auto second = Listen(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos)
      << second.error().Text();
  (*first)->Close();
  first->reset();
  auto refused = Dial(Context().WithTimeout(2s), addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace quorvalis
