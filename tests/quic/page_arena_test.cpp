// The page blocks of the server's QUIC connections: which sizes they take, that their memory
// reads as zeros every time it is handed out, and that ngtcp2's allocator on top of them keeps
// contents across reallocations between the blocks and the C heap.

#include "quic/page_arena.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "quic/memory.h"

namespace kalondra::quic {
namespace {

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(PageArenaTest, ServesBlocksOfOneToFourPagesInWholePages) {
  PageArena arena;
  const std::size_t page = page_size();
  struct Case {
    std::size_t bytes;
    std::size_t capacity;  // 0: not served here
  };
  const Case cases[] = {
      {1, 0},
      {PageArena::kMinBytes - 1, 0},
      {PageArena::kMinBytes, page * ((PageArena::kMinBytes + page - 1) / page)},
      {8216, page * ((8216 + page - 1) / page)},
      {PageArena::kMaxPages * page, PageArena::kMaxPages * page},
      {PageArena::kMaxPages * page + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* p = arena.allocate(c.bytes);
    if (c.capacity == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u);
    EXPECT_EQ(arena.capacity(p), c.capacity);
    EXPECT_TRUE(all_zero(p, c.capacity));
    EXPECT_EQ(arena.pages_in_use(), c.capacity / page);
    EXPECT_TRUE(arena.release(p));
    EXPECT_EQ(arena.pages_in_use(), 0u);
  }
}

TEST(PageArenaTest, AReleasedBlockComesBackAsZeros) {
  PageArena arena;
  const std::size_t n = 3 * page_size();
  void* p = arena.allocate(n);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xa5, n);
  ASSERT_TRUE(arena.release(p));
  void* q = arena.allocate(n);
  EXPECT_EQ(q, p);  // the slot is reused
  EXPECT_TRUE(all_zero(q, n));
  EXPECT_TRUE(arena.release(q));
}

TEST(PageArenaTest, ForeignPointersAreLeftAlone) {
  PageArena arena;
  void* mine = arena.allocate(PageArena::kMinBytes);
  ASSERT_NE(mine, nullptr);
  std::vector<unsigned char> other(PageArena::kMinBytes);
  EXPECT_FALSE(arena.release(other.data()));
  EXPECT_FALSE(arena.release(nullptr));
  EXPECT_EQ(arena.capacity(other.data()), 0u);
  EXPECT_EQ(arena.pages_in_use(), arena.capacity(mine) / page_size());
  EXPECT_TRUE(arena.release(mine));
}

TEST(PageArenaTest, ExhaustedAddressSpaceRefusesUntilABlockIsReleased) {
  const std::size_t page = page_size();
  PageArena arena(2 * page, 1);  // one reservation of two one-page slots
  void* a = arena.allocate(page);
  void* b = arena.allocate(page);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(arena.allocate(page), nullptr);
  EXPECT_EQ(arena.allocate(2 * page), nullptr) << "another slot size needs a reservation too";
  ASSERT_TRUE(arena.release(a));
  EXPECT_EQ(arena.allocate(page), a);
  EXPECT_TRUE(arena.release(a));
  EXPECT_TRUE(arena.release(b));
}

TEST(PageArenaTest, ThreadsShareItWithoutLosingBlocks) {
  PageArena arena;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&arena, t] {
      std::vector<void*> held;
      for (int i = 0; i < 500; ++i) {
        const std::size_t n = PageArena::kMinBytes + static_cast<std::size_t>(i % 4) * page_size();
        auto* p = static_cast<unsigned char*>(arena.allocate(n));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p[0], 0);
        p[0] = static_cast<unsigned char>(t + 1);
        held.push_back(p);
        if (i % 3 == 2) {
          auto* q = static_cast<unsigned char*>(held.front());
          ASSERT_EQ(q[0], t + 1) << "another thread was handed the same block";
          ASSERT_TRUE(arena.release(q));
          held.erase(held.begin());
        }
      }
      for (void* p : held) ASSERT_TRUE(arena.release(p));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(arena.pages_in_use(), 0u);
}

TEST(PageArenaTest, Ngtcp2AllocatorKeepsContentsAcrossReallocations) {
  const ngtcp2_mem* mem = PageArena::ngtcp2_allocator();
  const std::size_t big = 2 * page_size();
  // calloc from the blocks reads as zeros; from the heap too.
  for (std::size_t n : {std::size_t{64}, big}) {
    auto* p = static_cast<unsigned char*>(mem->calloc(1, n, mem->user_data));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, n));
    mem->free(p, mem->user_data);
  }
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->user_data), nullptr);

  // A block to a bigger block, to the heap, and within the heap (where a heap pointer stays):
  // the bytes follow.
  auto* p = static_cast<unsigned char*>(mem->malloc(big, mem->user_data));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PageArena::shared().capacity(p), big);
  for (std::size_t i = 0; i < big; ++i) p[i] = static_cast<unsigned char>(i % 251);
  p = static_cast<unsigned char*>(mem->realloc(p, 2 * big, mem->user_data));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PageArena::shared().capacity(p), 2 * big);
  EXPECT_TRUE(all_zero(p + big, big));
  p = static_cast<unsigned char*>(mem->realloc(p, 200, mem->user_data));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PageArena::shared().capacity(p), 0u);
  p = static_cast<unsigned char*>(mem->realloc(p, 3 * big, mem->user_data));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PageArena::shared().capacity(p), 0u);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(p[i], i % 251) << i;
  mem->free(p, mem->user_data);
  mem->free(nullptr, mem->user_data);
}

}  // namespace
}  // namespace kalondra::quic
