// The send buffer of one stream: chunks at fixed addresses, sized to what is written, freed as
// acknowledgements cover them.

#include "quic/send_chain.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/pattern.h"

namespace kalondra::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kalondra::testing::pattern;

// The bytes of the chain from `from` on, through pieces() as flush takes them (a few at a time).
Bytes read_from(const SendChain& chain, std::uint64_t from) {
  Bytes out;
  for (;;) {
    std::array<ngtcp2_vec, 3> vec{};
    std::size_t total = 0;
    const std::size_t n = chain.pieces(from, vec, total);
    if (n == 0) return out;
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
      sum += vec[i].len;
    }
    EXPECT_EQ(sum, total);
    from += total;
  }
}

TEST(SendChainTest, ChunksFollowTheWritesAndDoubleUpToTheLargest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;      // onto an empty chain, nothing acknowledged
    std::vector<std::size_t> capacities;  // of its chunks then
  };
  const std::vector<Case> cases = {
      {"one signalling line", {180}, {1024}},
      {"exactly the smallest chunk", {1024}, {1024}},
      {"one byte more", {1025}, {2048}},
      {"lines that add up", {600, 600, 600}, {1024, 2048}},
      {"a medium write", {5000}, {8192}},
      {"bulk", {200'000}, {65536, 65536, 65536, 65536}},
      {"small then bulk", {100, 100'000}, {1024, 2048, 4096, 8192, 16384, 32768, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendChain chain;
    Bytes all;
    std::uint32_t seed = 1;
    for (std::size_t n : c.writes) {
      const Bytes data = pattern(n, seed++);
      chain.append(data);
      all.insert(all.end(), data.begin(), data.end());
    }
    EXPECT_EQ(chain.end(), all.size());
    std::size_t expected =
        std::accumulate(c.capacities.begin(), c.capacities.end(), std::size_t{0});
    EXPECT_EQ(chain.capacity(), expected);
    EXPECT_EQ(chain.chunks(), c.capacities.size());
    EXPECT_EQ(read_from(chain, 0), all);
  }
}

TEST(SendChainTest, BytesStayPutUntilAcknowledgedAndThenGo) {
  SendChain chain;
  const Bytes first = pattern(3000, 1);
  chain.append(std::span(first).first(600));
  chain.append(std::span(first).subspan(600));
  std::array<ngtcp2_vec, 8> vec{};
  std::size_t total = 0;
  ASSERT_EQ(chain.pieces(0, vec, total), 2u);  // 1024 + 2048
  const std::uint8_t* at = vec[0].base;
  const std::uint8_t* second_at = vec[1].base;

  // More writes never move what ngtcp2 may still point at.
  const Bytes more = pattern(150'000, 2);
  chain.append(more);
  ASSERT_GE(chain.pieces(0, vec, total), 2u);
  EXPECT_EQ(vec[0].base, at);
  EXPECT_EQ(vec[1].base, second_at);

  // An acknowledgement inside a chunk frees only the chunks before it.
  chain.acknowledge(1500);
  EXPECT_EQ(chain.begin(), 1024u);
  ASSERT_GE(chain.pieces(1500, vec, total), 1u);
  EXPECT_EQ(vec[0].base, second_at + (1500 - 1024));
  Bytes rest(first.begin() + 1500, first.end());
  rest.insert(rest.end(), more.begin(), more.end());
  EXPECT_EQ(read_from(chain, 1500), rest);

  // Everything acknowledged: nothing held, and the offsets go on.
  chain.acknowledge(chain.end());
  EXPECT_EQ(chain.capacity(), 0u);
  EXPECT_EQ(chain.chunks(), 0u);
  EXPECT_EQ(chain.begin(), 153'000u);
  EXPECT_EQ(chain.pieces(chain.end(), vec, total), 0u);

  const Bytes later = pattern(40, 3);
  chain.append(later);
  EXPECT_EQ(chain.capacity(), SendChain::kMinChunk);
  EXPECT_EQ(read_from(chain, 153'000), later);
  EXPECT_TRUE(read_from(chain, chain.end()).empty());
}

TEST(SendChainTest, ClearDropsEverythingAndKeepsTheOffset) {
  SendChain chain;
  chain.append(pattern(70'000, 4));
  chain.acknowledge(10);  // inside the first chunk: nothing freed
  EXPECT_EQ(chain.begin(), 0u);
  chain.clear();
  EXPECT_EQ(chain.capacity(), 0u);
  EXPECT_EQ(chain.begin(), 70'000u);
  EXPECT_EQ(chain.end(), 70'000u);
}

}  // namespace
}  // namespace kalondra::quic
