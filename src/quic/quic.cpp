#include "quic/quic.h"

#include <boost/asio/awaitable.hpp>

namespace kalondra::quic {

Result<std::string> read_pem_file(const std::string&) {
  return fail("transporte QUIC no disponible todavía", ErrorKind::Io);
}

Task<Result<std::shared_ptr<Connection>>> connect(const boost::asio::ip::udp::endpoint&,
                                                  ClientConfig) {
  co_return fail("transporte QUIC no disponible todavía", ErrorKind::Io);
}

Result<std::shared_ptr<Server>> Server::create(boost::asio::any_io_executor, ServerConfig) {
  return fail("transporte QUIC no disponible todavía", ErrorKind::Io);
}

Result<SelfSigned> make_self_signed(const std::string&) {
  return fail("transporte QUIC no disponible todavía", ErrorKind::Io);
}

}  // namespace kalondra::quic
