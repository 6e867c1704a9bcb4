#include "rendezvous/shutdown.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalondra::rendezvous {

Task<void> GracefulStop::run(StopSteps steps) {
  if (steps.refuse) steps.refuse();
  if (steps.cluster && !leaving_.joinable()) {
    leaving_ = std::thread([cluster = steps.cluster] { cluster->stop(true); });
  }
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + steps.wind_down;
  while (steps.running && steps.running() > 0 && std::chrono::steady_clock::now() < until) {
    tick.expires_after(steps.poll);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

void GracefulStop::join() {
  if (leaving_.joinable()) leaving_.join();
}

}  // namespace kalondra::rendezvous
