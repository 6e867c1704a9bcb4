#include "base/bell.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalondra {

namespace asio = boost::asio;

Bell::Bell(const asio::any_io_executor& executor) : channel_(executor, 1) {}

void Bell::ring() { channel_.try_send(boost::system::error_code{}); }

void Bell::close() { channel_.close(); }

Task<bool> Bell::wait() {
  boost::system::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec || !channel_.is_open()) co_return true;
  // Cancelled. The rings this drops came before the waiter's next look at what it waits for.
  channel_.reset();
  co_return false;
}

}  // namespace kalondra
