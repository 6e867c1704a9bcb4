#include "support/memory_pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <numeric>

namespace kalondra {
namespace {

namespace asio = boost::asio;

TEST(MemoryPipeTest, CarriesBytesInOrderThenEndOfStream) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), 1024);
  std::vector<std::uint8_t> sent(100000);
  std::iota(sent.begin(), sent.end(), 0);
  std::vector<std::uint8_t> got;
  asio::co_spawn(
      io,
      [&, a = a]() -> Task<void> {
        EXPECT_TRUE(co_await a->write_all(sent));
        EXPECT_TRUE(co_await a->finish());
      },
      asio::detached);
  auto reader = asio::co_spawn(
      io,
      [&, b = b]() -> Task<void> {
        std::uint8_t buf[777];
        for (;;) {
          auto n = co_await b->read_some(buf);
          EXPECT_TRUE(n);
          if (!n || *n == 0) break;
          got.insert(got.end(), buf, buf + *n);
        }
      },
      asio::use_future);
  io.run();
  reader.get();
  EXPECT_EQ(got, sent);
}

TEST(MemoryPipeTest, ResetIsAnErrorNotAnEnd) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  a->reset();
  auto f = asio::co_spawn(
      io,
      [b = b]() -> Task<Result<std::size_t>> {
        std::uint8_t buf[8];
        co_return co_await b->read_some(buf);
      },
      asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Reset);
}

// A read given up for a timer, as a session gives up its read when it has to end, costs nothing:
// both directions still carry every byte and the end of the stream.
TEST(MemoryPipeTest, ACancelledReadLeavesTheStreamWorking) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), 8192);
  auto done = asio::co_spawn(
      io,
      [a = a, b = b]() -> Task<void> {
        std::uint8_t buf[16];
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        auto first = co_await (b->read_some(buf) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        // Over the limit of what is in flight: the writer waits for the reader.
        const std::vector<std::uint8_t> sent(3 * 4096 + 5, 0x42);
        auto writer = [&]() -> Task<void> {
          EXPECT_TRUE(co_await a->write_all(sent));
          EXPECT_TRUE(co_await a->finish());
          EXPECT_TRUE(co_await b->finish());  // and the other way, after the cancelled read
        };
        auto reader = [&]() -> Task<std::size_t> {
          std::size_t total = 0;
          for (;;) {
            auto n = co_await b->read_some(buf);
            EXPECT_TRUE(n);
            if (!n || *n == 0) co_return total;
            total += *n;
          }
        };
        const std::size_t total = co_await (writer() && reader());
        EXPECT_EQ(total, sent.size());
        auto end = co_await a->read_some(buf);
        EXPECT_TRUE(end && *end == 0);
      },
      asio::use_future);
  io.run();
  done.get();
}

}  // namespace
}  // namespace kalondra
