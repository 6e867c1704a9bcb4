#pragma once
// The transport's UDP socket, one neutral interface over the system's own calls (linux/ and
// windows/ hold the two implementations). Internal to src/quic.
//
// What each system offers:
// - Linux: a receive takes every datagram the kernel coalesced from one sender (UDP GRO) and
//   splits them again; it also reports the address each datagram was sent to (on a socket that
//   listens on all IPv4 addresses) and its ECN bits. A send takes a whole batch of packets in one
//   call (UDP GSO) and marks them with the ECN bits asked for.
// - Windows: Asio's own datagram calls, one datagram each; no destination address, no ECN.
//
// Threads: the waits and receive() belong to one strand (the connection's, or the server's);
// send() may run on several strands at once, as the server's connections share its socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fill.h"

namespace kalondra::quic {

// "ip:port", with brackets around an IPv6 address.
inline std::string address_text(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fill("[{}]:{}", ep.address().to_string(), ep.port());
  return fill("{}:{}", ep.address().to_string(), ep.port());
}

class UdpSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // The most packets one send() takes (the Linux kernel's limit for one segmented send).
  static constexpr std::size_t kMaxSegments = 64;

  // One datagram as received; `bytes` lies in the socket's buffer until the next receive().
  struct Datagram {
    std::span<const std::uint8_t> bytes;
    Endpoint from;
    // The local address it was sent to, on a socket that listens on all IPv4 addresses.
    std::optional<boost::asio::ip::address> to;
    std::uint8_t ecn = 0;  // the two ECN bits of its IP header; 0 where the system hides them
  };

  // Where the packets of one send() go.
  struct Route {
    Endpoint to;  // ignored on a connected socket
    // The local address to send from, on a socket that listens on all IPv4 addresses: the
    // one the peer wrote to, so that the answer comes from where it expects.
    std::optional<boost::asio::ip::address> from;
    std::uint8_t ecn = 0;  // the ECN bits to mark them with
  };

  // A client's socket: bound to `local` (0.0.0.0 unless a caller picks its source address), a
  // port chosen by the system, and connected to `server`, an IPv4 endpoint.
  static Result<std::shared_ptr<UdpSocket>> connect(
      const boost::asio::any_io_executor& executor, const Endpoint& server,
      const boost::asio::ip::address_v4& local = boost::asio::ip::address_v4::any());
  // A server's socket bound to `local`.
  static Result<std::shared_ptr<UdpSocket>> listen(const boost::asio::any_io_executor& executor,
                                                   const Endpoint& local);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Endpoint local_endpoint() const;

  // Completes `handler(error_code)` once something may be read, or with an error once the wait
  // is cancelled or the socket closed. Asio's rules for the handler's executor apply.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read, std::forward<Handler>(handler));
  }

  // What one receive of the system gives, without waiting: one datagram, or the several that
  // the kernel coalesced, in the order they were sent. Empty when nothing is waiting (or the
  // socket failed; the next wait says so).
  std::span<const Datagram> receive();

  // The peers whose address answered an earlier send with "port unreachable" (nothing listens
  // there any more), as the system reported them since the last call: on a connected socket its
  // one peer, on a listening one each such peer (Linux; none elsewhere). Such a report travels
  // unauthenticated: take it as a hint, not as proof. Same strand as receive(); a listening
  // socket must be asked after each burst of receives, which keeps the system's queue of such
  // reports short.
  std::vector<Endpoint> take_refusals();

  // Sends `packets`: one datagram or, with `segment` smaller than their size, datagrams of
  // `segment` bytes each, the last possibly shorter (at most kMaxSegments). Returns how many of
  // the bytes are done with: all of them, or (the socket's buffer being full) the packets before
  // the first that did not fit, the rest being the caller's to send again once there is room.
  // Failures other than a full buffer count as loss, for QUIC to recover: the bytes are done.
  std::size_t send(std::span<const std::uint8_t> packets, std::size_t segment, const Route& route);

  // True while one send() may take several packets in one call; false on a system without
  // segmentation offload, or once the kernel refused it (send() then takes them one by one).
  bool segments() const;

  // Ends a pending wait; closing also releases the socket.
  void cancel();
  void close();

 private:
  struct Native;  // what the system's implementation keeps besides the socket

  UdpSocket(boost::asio::ip::udp::socket socket, bool connected, bool learn_destination);

  boost::asio::ip::udp::socket socket_;
  std::unique_ptr<Native> native_;
};

}  // namespace kalondra::quic
