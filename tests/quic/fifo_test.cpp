// The queue behind a connection's waiters, streams and packets: order kept through pops,
// compaction and erasure, and no memory held once empty.

#include "quic/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kalondra::quic {
namespace {

std::vector<int> contents(const Fifo<std::unique_ptr<int>>& q) {
  std::vector<int> out;
  for (const auto& p : q) out.push_back(*p);
  return out;
}

TEST(FifoTest, KeepsOrderThroughPopsCompactionAndErase) {
  Fifo<std::unique_ptr<int>> q;
  EXPECT_EQ(q.capacity(), 0u) << "nothing held before first use";
  for (int i = 0; i < 100; ++i) q.push_back(std::make_unique<int>(i));
  for (int i = 0; i < 70; ++i) {  // past the point where taken entries are dropped
    ASSERT_EQ(*q.front(), i);
    q.pop_front();
  }
  q.push_back(std::make_unique<int>(100));
  EXPECT_EQ(q.size(), 31u);
  EXPECT_EQ(*q[0], 70);
  auto it = std::find_if(q.begin(), q.end(), [](const auto& p) { return *p == 75; });
  q.erase(it);
  std::vector<int> expected;
  for (int i = 70; i <= 100; ++i) {
    if (i != 75) expected.push_back(i);
  }
  EXPECT_EQ(contents(q), expected);
}

TEST(FifoTest, GivesBackALargeQueuesRoomOnceEmpty) {
  Fifo<std::unique_ptr<int>> q;
  for (int i = 0; i < 1000; ++i) q.push_back(std::make_unique<int>(i));
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 0u);
  q.push_back(std::make_unique<int>(1));
  q.erase(q.begin());
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.capacity(), 4u) << "a small one keeps its few places";
  q.push_back(std::make_unique<int>(2));
  EXPECT_EQ(contents(q), std::vector<int>{2});
}

}  // namespace
}  // namespace kalondra::quic
