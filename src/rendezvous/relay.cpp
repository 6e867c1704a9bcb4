#include "rendezvous/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace kalondra::rendezvous {
namespace {

struct Direction {
  std::uint64_t bytes = 0;
  bool clean = true;
};

// Forwards bytes to `to` and then waits until the path toward it carries them: at most a
// congestion window (or one buffer, if that is more) stays unacknowledged. Only then is more
// read from the sender, so toward a slow reader the bytes wait in the sender's own buffers, not
// in ours, and the sender's flow control tells it how fast the far end really is.
class Forwarder {
 public:
  Forwarder(ByteStream& to, std::size_t buffer_size)
      : to_(to), allowance_(buffer_size), floor_(buffer_size) {}

  Task<Result<>> forward(std::span<const std::uint8_t> bytes) {
    if (auto written = co_await to_.write_all(bytes); !written) co_return written;
    auto settled = co_await to_.wait_unacknowledged(allowance_);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    allowance_ = std::max<std::uint64_t>(floor_, settled->congestion_window);
    co_return Result<>{};
  }

 private:
  ByteStream& to_;
  std::uint64_t allowance_;
  std::uint64_t floor_;
};

Task<Direction> pump(protocol::BufferedReader& from, ByteStream& to, std::size_t buffer_size,
                     std::atomic<std::uint64_t>* carried) {
  std::vector<std::uint8_t> buffer(buffer_size);
  Forwarder forwarder(to, buffer_size);
  Direction d;
  // What the line reader had already taken in goes first, straight from its buffer.
  while (from.buffered() > 0) {
    const std::size_t n = std::min(from.buffered(), buffer.size());
    auto got = co_await from.read_exact(std::span(buffer.data(), n));
    if (!got) break;  // cannot happen: these bytes are in memory
    auto written = co_await forwarder.forward(std::span(buffer.data(), n));
    if (!written) {
      from.stream().reset();
      d.clean = false;
      co_return d;
    }
    d.bytes += n;
    if (carried) *carried += n;
  }
  for (;;) {
    auto n = co_await from.stream().read_some(buffer);
    if (!n) {
      to.reset();
      d.clean = false;
      co_return d;
    }
    if (*n == 0) {
      auto finished = co_await to.finish();
      if (!finished) {
        from.stream().reset();
        d.clean = false;
      }
      co_return d;
    }
    auto written = co_await forwarder.forward(std::span(buffer.data(), *n));
    if (!written) {
      from.stream().reset();
      d.clean = false;
      co_return d;
    }
    d.bytes += *n;
    if (carried) *carried += *n;
  }
}

}  // namespace

Task<RelayTotals> relay_streams(protocol::BufferedReader& a_in, ByteStream& a_out,
                                protocol::BufferedReader& b_in, ByteStream& b_out,
                                std::size_t buffer_size, std::atomic<std::uint64_t>* carried) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [up, down] =
      co_await (pump(a_in, b_out, buffer_size, carried) && pump(b_in, a_out, buffer_size, carried));
  co_return RelayTotals{up.bytes, down.bytes, up.clean && down.clean};
}

Task<Result<protocol::Msg>> read_first_msg(protocol::MsgStream& lines, ByteStreamPtr stream,
                                           std::chrono::milliseconds within) {
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, within);
  deadline.async_wait([stream](boost::system::error_code ec) {
    if (!ec) stream->reset();
  });
  auto first = co_await lines.read_msg();
  deadline.cancel();
  co_return first;
}

}  // namespace kalondra::rendezvous
