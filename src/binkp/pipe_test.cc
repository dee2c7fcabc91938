// The pipe between the session's reading thread and a file's handler: every
// byte arrives once and in order whichever way the reader takes it (copies or
// views of the ring), across the ring's wrap, and each side's end reaches the
// other.
#include "binkp/pipe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

namespace quorvalis::binkp {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes data in pieces of varying size (many larger than the ring), then
// closes with end.
std::jthread Writer(Pipe& pipe, const std::string& data, Error end = {}) {
  return std::jthread([&pipe, &data, end] {
    std::mt19937 rng(11);
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 9000);
      if (pipe.Write(std::string_view(data).substr(at, n)).failed()) return;
      at += n;
    }
    pipe.CloseWrite(end);
  });
}

TEST(Pipe, EveryByteArrivesInOrderByViewsAndByCopies) {
  const std::string data = Pattern(3 << 20);
  for (bool views : {true, false}) {
    SCOPED_TRACE(views ? "views" : "copies");
    Pipe pipe(4096);  // the smallest ring: it wraps hundreds of times
    auto writer = Writer(pipe, data);
    std::string got;
    if (views) {
      auto n = pipe.ForEachChunk(
          [&](std::string_view piece) {
            got.append(piece);
            return Error();
          },
          1);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(*n, static_cast<std::int64_t>(data.size()));
    } else {
      char buf[3000];
      for (;;) {
        auto n = pipe.Read(buf);
        if (!n) {
          EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
          break;
        }
        ASSERT_GT(*n, 0u);
        got.append(buf, *n);
      }
    }
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  }
}

TEST(Pipe, TheWritersFailureFollowsItsDataAndAGoneReaderStopsTheWriter) {
  const std::string data = Pattern(100000);
  Pipe pipe(4096);
  auto writer = Writer(pipe, data, Error::New("connection lost"));
  std::string got;
  auto n = pipe.ForEachChunk(
      [&](std::string_view piece) {
        got.append(piece);
        return Error();
      },
      1);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "connection lost");
  EXPECT_TRUE(got == data);

  // A handler that stops reading (its disk is full, say) frees the writer.
  Pipe full(4096);
  ASSERT_TRUE(full.Write(std::string(4096, 'x')).ok());
  std::jthread closer([&] { full.CloseRead(); });
  EXPECT_TRUE(full.Write("more").failed());
}

}  // namespace
}  // namespace quorvalis::binkp
