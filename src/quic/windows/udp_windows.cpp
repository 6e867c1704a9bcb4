// UDP on Windows through Asio's own datagram calls: one datagram per call, no segmentation
// offload, neither the destination address nor the ECN bits of what arrives. Asio's socket object
// takes one call at a time, and the server's connections send from several strands: a mutex
// keeps the calls apart.
//
// Windows reports an ICMP "port unreachable" that answers an earlier send as a failure of the
// socket's next receive, and of a pending wait for data: one peer gone would then stop a
// server's receiving. The socket is told not to (SIO_UDP_CONNRESET); receives also skip such
// failures, for systems that ignore the request.

#include <winsock2.h>
#include <mswsock.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "quic/udp.h"

namespace kalondra::quic {

namespace {

constexpr std::size_t kReceiveBuffer = 65536;  // the largest datagram there can be
// Receive calls tried past the errors of earlier sends (ICMP answers, which Windows reports on
// the next receive).
constexpr int kReceiveAttempts = 16;

bool answer_to_earlier_send(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_reset;
}

}  // namespace

struct UdpSocket::Native {
  bool connected = false;
  std::mutex calls;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBuffer);
  std::vector<Datagram> received;
  bool refused = false;
};

UdpSocket::UdpSocket(boost::asio::ip::udp::socket socket, bool connected, bool)
    : socket_(std::move(socket)), native_(std::make_unique<Native>()) {
  native_->connected = connected;
  BOOL report = FALSE;
  DWORD returned = 0;
  // A refusal leaves the reports on; the receive path copes with them.
  WSAIoctl(socket_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
           &returned, nullptr, nullptr);
}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::segments() const { return false; }

std::span<const UdpSocket::Datagram> UdpSocket::receive() {
  Native& n = *native_;
  n.received.clear();
  std::lock_guard lock(n.calls);
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    Datagram d;
    boost::system::error_code ec;
    const std::size_t got = socket_.receive_from(boost::asio::buffer(n.buffer), d.from, 0, ec);
    if (answer_to_earlier_send(ec)) {
      // Windows reports "port unreachable" on a datagram socket as a reset.
      if (n.connected) n.refused = true;
      continue;
    }
    if (ec) return {};  // would_block: nothing is waiting
    d.bytes = std::span(n.buffer.data(), got);
    n.received.push_back(d);
    return n.received;
  }
  return {};
}

std::vector<UdpSocket::Endpoint> UdpSocket::take_refusals() {
  std::vector<Endpoint> peers;
  std::lock_guard lock(native_->calls);
  if (std::exchange(native_->refused, false)) {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) peers.push_back(peer);
  }
  return peers;
}

std::size_t UdpSocket::send(std::span<const std::uint8_t> packets, std::size_t segment,
                            const Route& route) {
  Native& n = *native_;
  if (segment == 0 || segment > packets.size()) segment = packets.size();
  std::lock_guard lock(n.calls);
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(segment, packets.size() - at);
    const auto buffer = boost::asio::buffer(packets.data() + at, size);
    boost::system::error_code ec;
    if (n.connected)
      socket_.send(buffer, 0, ec);
    else
      socket_.send_to(buffer, route.to, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::no_buffer_space)
      return at;  // the rest waits for room
    // Any other failure counts as loss; QUIC sends again what matters.
    at += size;
  } while (at < packets.size());
  return packets.size();
}

}  // namespace kalondra::quic
