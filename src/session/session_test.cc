/*
 * Walks one store through joining, leaving, naming and clearing, then has eight threads join at
 * once; the order matters, because each check counts on the rows left by the steps before it.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testing/testing.h"

namespace quorvalis::session {
namespace {

TEST(NodeTable, LowestFreeNumberReusedAndConcurrentJoinsDistinct) {
  testing::TempDir tmp;
  auto db = db::Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  Store store(**db);
  EXPECT_EQ(*store.Join("127.0.0.1:5000", "ANSI"), 1);
  EXPECT_EQ(*store.Join("127.0.0.1:5001", "xterm"), 2);
  ASSERT_TRUE(store.Leave(1).ok());
  // Node 2 is still online, so the freed 1 is handed out and not 3.
  EXPECT_EQ(*store.Join("10.0.0.1:4000", "ANSI"), 1);
  ASSERT_TRUE(store.SetUsername(1, "alice").ok());
  auto rows = store.List();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Username, "alice");
  EXPECT_EQ((*rows)[0].RemoteIP, "10.0.0.1:4000");
  EXPECT_EQ((*rows)[1].Username, "(logging in)");
  EXPECT_EQ((*rows)[1].TermType, "xterm");
  ASSERT_TRUE(store.ClearAll().ok());
  EXPECT_TRUE(store.List()->empty());

  std::vector<int> nodes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // Each thread writes its own element of a vector that keeps its size, so no lock is needed.
    threads.emplace_back([&, i] { nodes[i] = *store.Join("127.0.0.1:1", "ANSI"); });
  }
  for (auto& t : threads) t.join();
  // The threads may join in any order; only the set of numbers is fixed.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace quorvalis::session
