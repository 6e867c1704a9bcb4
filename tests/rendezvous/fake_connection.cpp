#include "rendezvous/fake_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "base/net_address.h"
#include "support/memory_pipe.h"

namespace kalondra::rendezvous::testing {

namespace asio = boost::asio;

struct FakeConnection::State {
  State(asio::any_io_executor ex, std::size_t capacity)
      : executor(ex), pipe_capacity(capacity), accepted(ex, 1024) {}
  asio::any_io_executor executor;
  std::size_t pipe_capacity;
  asio::experimental::concurrent_channel<void(boost::system::error_code, ByteStreamPtr)> accepted;
  std::atomic<bool> closed{false};
};

FakeConnection::FakeConnection(asio::any_io_executor executor, std::string remote,
                               std::size_t pipe_capacity)
    : state_(std::make_unique<State>(executor, pipe_capacity)), remote_(std::move(remote)) {}

FakeConnection::~FakeConnection() = default;

ByteStreamPtr FakeConnection::open_client_stream() {
  auto [client, server] = kalondra::testing::memory_pipe(state_->executor, state_->pipe_capacity);
  state_->accepted.try_send(boost::system::error_code{}, server);
  return client;
}

void FakeConnection::drop() {
  state_->closed = true;
  state_->accepted.close();
}

Task<Result<ByteStreamPtr>> FakeConnection::open_stream() {
  co_return fail("la conexión de prueba no abre flujos hacia el cliente", ErrorKind::Io);
}

Task<Result<ByteStreamPtr>> FakeConnection::accept_stream() {
  auto [ec, stream] = co_await state_->accepted.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("conexión cerrada", ErrorKind::Io);
  co_return stream;
}

Task<void> FakeConnection::close() {
  drop();
  co_return;
}

bool FakeConnection::is_closed() const { return state_->closed; }

boost::asio::ip::udp::endpoint FakeConnection::remote_endpoint() const {
  auto hp = net::parse_host_port(remote_);
  boost::system::error_code ec;
  const auto address =
      hp ? boost::asio::ip::make_address(hp->host, ec) : boost::asio::ip::address();
  if (!hp || ec) return {};
  return {address, hp->port};
}

}  // namespace kalondra::rendezvous::testing
