#include "session/threads.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace kalondra::session {

namespace asio = boost::asio;

Task<void> join_elsewhere(std::vector<std::thread> threads) {
  bool any = false;
  for (const auto& t : threads) any = any || t.joinable();
  if (!any) co_return;

  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  std::thread joiner([threads = std::move(threads), done]() mutable {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    done->try_send(boost::system::error_code{});
  });
  // Joined on every way out: at once after the wake-up (all it has left is to return), or
  // blocking if the runtime is torn down while this waits.
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() { thread.join(); }
  } join_on_exit{joiner};
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kalondra::session
