// What the two systems' sockets share: opening, binding and connecting through Asio.

#include "quic/udp.h"

#include <boost/asio/socket_base.hpp>

namespace kalondra::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Room for the bursts of a fast stream while the strand is busy elsewhere.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

void size_buffers(udp::socket& socket) {
  boost::system::error_code ignored;  // the system's own sizes are the fallback
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::connect(const asio::any_io_executor& executor,
                                                      const Endpoint& server,
                                                      const asio::ip::address_v4& local) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(local, 0), ec);
  if (ec) return fail(fill("abriendo socket UDP local: {}", ec.message()), ErrorKind::Io);
  socket.non_blocking(true, ec);
  size_buffers(socket);
  ec.clear();
  socket.connect(server, ec);
  if (ec)
    return fail(fill("no se puede usar la dirección {}: {}", address_text(server), ec.message()),
                ErrorKind::Io);
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(socket), true, false));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::listen(const asio::any_io_executor& executor,
                                                     const Endpoint& local) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec)
    return fail(fill("no se pudo escuchar en {}: {}", address_text(local), ec.message()),
                ErrorKind::Io);
  socket.non_blocking(true, ec);
  size_buffers(socket);
  // On all IPv4 addresses, each datagram's destination tells which address to answer from.
  const bool any_v4 = local.address().is_v4() && local.address().is_unspecified();
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(socket), false, any_v4));
}

UdpSocket::Endpoint UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

void UdpSocket::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void UdpSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kalondra::quic
