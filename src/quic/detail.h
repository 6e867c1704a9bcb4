#pragma once
// Seams of the transport that only its own tests and benchmarks use.

#include <cstddef>
#include <cstdint>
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
Task<Result<std::shared_ptr<Connection>>> connect_from(
    const boost::asio::ip::udp::endpoint& server, const ClientConfig& config,
    const boost::asio::ip::address_v4& local);

// One client Initial datagram as a new client's first flight starts, with fresh random
// connection IDs and `token` (none when empty); nothing of that client is kept.
Result<std::vector<std::uint8_t>> client_initial(std::span<const std::uint8_t> token = {});

// What a server holds at the moment.
struct ServerLoad {
  std::size_t handshakes = 0;   // connections whose handshake is under way
  std::size_t connections = 0;  // connections that still exist, handshaking or not
  std::uint64_t retries_sent = 0;
};
ServerLoad server_load(const Server& server);

}  // namespace kalondra::quic::detail
