#include "rendezvous/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <vector>

namespace kalondra::rendezvous {
namespace {

struct Direction {
  std::uint64_t bytes = 0;
  bool clean = true;
};

Task<Direction> pump(protocol::BufferedReader& from, ByteStream& to, std::size_t buffer_size) {
  std::vector<std::uint8_t> buffer(buffer_size);
  Direction d;
  // What the line reader had already taken in goes first, straight from its buffer.
  while (from.buffered() > 0) {
    const std::size_t n = std::min(from.buffered(), buffer.size());
    auto got = co_await from.read_exact(std::span(buffer.data(), n));
    if (!got) break;  // cannot happen: these bytes are in memory
    auto written = co_await to.write_all(std::span(buffer.data(), n));
    if (!written) {
      from.stream().reset();
      d.clean = false;
      co_return d;
    }
    d.bytes += n;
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
    auto written = co_await to.write_all(std::span(buffer.data(), *n));
    if (!written) {
      from.stream().reset();
      d.clean = false;
      co_return d;
    }
    d.bytes += *n;
  }
}

}  // namespace

Task<RelayTotals> relay_streams(protocol::BufferedReader& a_in, ByteStream& a_out,
                                protocol::BufferedReader& b_in, ByteStream& b_out,
                                std::size_t buffer_size) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [up, down] =
      co_await (pump(a_in, b_out, buffer_size) && pump(b_in, a_out, buffer_size));
  co_return RelayTotals{up.bytes, down.bytes, up.clean && down.clean};
}

}  // namespace kalondra::rendezvous
