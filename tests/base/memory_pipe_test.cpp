#include "support/memory_pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    EXPECT_TRUE(co_await a->write_all(sent));
    EXPECT_TRUE(co_await a->finish());
  }, asio::detached);
  auto reader = asio::co_spawn(io, [&, b = b]() -> Task<void> {
    std::uint8_t buf[777];
    for (;;) {
      auto n = co_await b->read_some(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf, buf + *n);
    }
  }, asio::use_future);
  io.run();
  reader.get();
  EXPECT_EQ(got, sent);
}

TEST(MemoryPipeTest, ResetIsAnErrorNotAnEnd) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  a->reset();
  auto f = asio::co_spawn(io, [b = b]() -> Task<Result<std::size_t>> {
    std::uint8_t buf[8];
    co_return co_await b->read_some(buf);
  }, asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Reset);
}

}  // namespace
}  // namespace kalondra
