#pragma once
// Seams of the transport that only its own tests and benchmarks use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/quic.h"

namespace kalondra::quic::detail {

// connect(), but offering `alpn` instead of our protocol (to see a peer refuse it).
Task<Result<std::shared_ptr<Connection>>> connect_offering(
    const boost::asio::ip::udp::endpoint& server, const ClientConfig& config,
    const std::string& alpn);

// connect(), but from a UDP socket bound to `local` instead of 0.0.0.0: a load generator on
// loopback speaks for many machines through 127.0.0.0/8, each address one client of the server.
Task<Result<std::shared_ptr<Connection>>> connect_from(const boost::asio::ip::udp::endpoint& server,
                                                       const ClientConfig& config,
                                                       const boost::asio::ip::address_v4& local);

// How client_initial shapes its Initial.
struct InitialShape {
  std::span<const std::uint8_t> token{};  // none when empty
  std::vector<std::uint8_t> dcid{};       // fresh random when empty
  // Transport parameters no server may accept (a connection ID limit below 2): the handshake
  // fails as soon as the server reads them.
  bool refused_parameters = false;
};

// One client Initial datagram as a new client's first flight starts, with fresh random
// connection IDs and `token` (none when empty); nothing of that client is kept.
Result<std::vector<std::uint8_t>> client_initial(std::span<const std::uint8_t> token = {});
Result<std::vector<std::uint8_t>> client_initial(const InitialShape& shape);

// What a server's Retry tells its client: the connection ID to write to next and the token to
// carry. Nullopt when `datagram` is no Retry packet.
struct RetryAnswer {
  std::vector<std::uint8_t> dcid, token;
};
std::optional<RetryAnswer> read_retry(std::span<const std::uint8_t> datagram);

// What a server holds at the moment.
struct ServerLoad {
  std::size_t handshakes = 0;   // connections whose handshake is under way
  std::size_t connections = 0;  // connections that still exist, handshaking or not
  std::uint64_t retries_sent = 0;
  std::size_t closing = 0;            // closed connections kept for their closing period
  std::uint64_t evicted = 0;          // stalled handshakes dropped to make room for others
  std::uint64_t closes_not_kept = 0;  // closed connections let go at once, beyond the bound
};
ServerLoad server_load(const Server& server);
// Handshakes under way from one address.
std::size_t handshakes_from(const Server& server, const boost::asio::ip::address& address);

}  // namespace kalondra::quic::detail
