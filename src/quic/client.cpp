// The client side: a fresh UDP socket per connection, connected to the server, and the
// handshake before the connection is handed out.

#include <boost/asio/this_coro.hpp>

#include "base/fill.h"
#include "quic/core.h"
#include "quic/detail.h"

namespace kalondra::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

struct ConnectArgs {
  udp::endpoint server;
  ClientConfig config;
  std::string alpn;
  asio::ip::address_v4 local;
};

// The arguments travel in one shared block passed as an lvalue: g++ 12 mishandles class-type
// coroutine parameters initialised from rvalues.
Task<Result<std::shared_ptr<Connection>>> connect_with(std::shared_ptr<const ConnectArgs> args) {
  const udp::endpoint& server = args->server;
  const ClientConfig& config = args->config;
  const std::string& alpn = args->alpn;
  auto executor = co_await asio::this_coro::executor;
  if (!server.address().is_v4())
    co_return fail(
        fill("{} no es una dirección IPv4 y el socket local es IPv4", address_text(server)),
        ErrorKind::Io);
  auto credentials = config.shared_key
                         ? tls::shared_key_credentials(*config.shared_key, alpn, false)
                         : tls::client_credentials(config.insecure, config.trusted_pem);
  if (!credentials) co_return std::unexpected(credentials.error());

  auto core = std::make_shared<Core>(executor, false, config.idle_timeout);
  auto socket = UdpSocket::connect(core->strand(), server, args->local);
  if (!socket) co_return std::unexpected(socket.error());
  if (auto r = core->init_client(std::move(*socket), server, config, std::move(*credentials), alpn);
      !r)
    co_return std::unexpected(r.error());
  if (auto r = co_await core->handshake(); !r) co_return std::unexpected(r.error());
  co_return make_connection(std::move(core));
}

}  // namespace

namespace detail {

Task<Result<std::shared_ptr<Connection>>> connect_offering(const udp::endpoint& server,
                                                           const ClientConfig& config,
                                                           const std::string& alpn) {
  auto args = std::make_shared<const ConnectArgs>(
      ConnectArgs{server, config, alpn, asio::ip::address_v4::any()});
  return connect_with(args);
}

Task<Result<std::shared_ptr<Connection>>> connect_from(const udp::endpoint& server,
                                                       const ClientConfig& config,
                                                       const asio::ip::address_v4& local) {
  auto args = std::make_shared<const ConnectArgs>(ConnectArgs{server, config, config.alpn, local});
  return connect_with(args);
}

}  // namespace detail

Task<Result<std::shared_ptr<Connection>>> connect(const udp::endpoint& server,
                                                  const ClientConfig& config) {
  return detail::connect_offering(server, config, config.alpn);
}

}  // namespace kalondra::quic
