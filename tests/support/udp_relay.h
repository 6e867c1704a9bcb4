#pragma once
// A UDP forwarder on 127.0.0.1 between a client and a server, for the tests of what a client
// does when its server goes quiet or away: it can drop everything either way (a network pause,
// or a server killed without a word), send on to another server (one that came back on another
// port), or close (nothing listens at its port any more). Held by shared_ptr; start() it, and
// close() it before its io_context stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace kalondra::testing {

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  UdpRelay(boost::asio::io_context& io, Endpoint server)
      : strand_(boost::asio::make_strand(io)),
        front_(strand_, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        back_(strand_, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {}

  void start() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->up();
      self->down();
    });
  }
  Endpoint endpoint() const { return front_.local_endpoint(); }
  // While cut, whatever comes from either side is dropped.
  void cut(bool on) { cut_ = on; }
  void move_to(Endpoint server) {
    boost::asio::post(strand_, [self = shared_from_this(), server] { self->server_ = server; });
  }
  void close() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->front_.close(ec);
      self->back_.close(ec);
    });
  }

 private:
  void up() {
    front_.async_receive_from(
        boost::asio::buffer(up_), client_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (!self->front_.is_open()) return;
          boost::system::error_code ignored;
          if (!ec && !self->cut_)
            self->back_.send_to(boost::asio::buffer(self->up_, n), self->server_, 0, ignored);
          self->up();
        });
  }
  void down() {
    back_.async_receive_from(
        boost::asio::buffer(down_), sender_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (!self->back_.is_open()) return;
          boost::system::error_code ignored;
          if (!ec && !self->cut_)
            self->front_.send_to(boost::asio::buffer(self->down_, n), self->client_, 0, ignored);
          self->down();
        });
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::udp::socket front_, back_;
  Endpoint server_, client_, sender_;
  std::array<std::uint8_t, 65536> up_{}, down_{};
  std::atomic<bool> cut_{false};
};

}  // namespace kalondra::testing
