// The wake-up from threads to a task: rings kept for the next wait, also after a cancelled one.

#include "base/bell.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

namespace kalondra {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// True when the bell's wait ends within `limit`.
Task<bool> rung_within(Bell& bell, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && std::get<0>(first);
}

template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

TEST(Bell, KeepsOneRingForTheNextWait) {
  asio::io_context io;
  Bell bell(io.get_executor());
  bell.ring();
  bell.ring();  // the slot holds one
  EXPECT_TRUE(run(io, rung_within(bell, 5s)));
  EXPECT_FALSE(run(io, rung_within(bell, 50ms)));

  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    bell.ring();
  });
  EXPECT_TRUE(run(io, rung_within(bell, 5s)));
  ringer.join();
}

TEST(Bell, ARingAfterACancelledWaitIsKept) {
  asio::io_context io;
  Bell bell(io.get_executor());
  // The timer wins, so the bell's wait is cancelled and reports it.
  EXPECT_FALSE(run(io, rung_within(bell, 10ms)));
  bell.ring();  // nobody waits now
  EXPECT_TRUE(run(io, rung_within(bell, 1s)));
}

}  // namespace
}  // namespace kalondra
