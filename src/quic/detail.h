#pragma once
// Seams of the transport that only its own tests use.

#include <string>

#include "quic/quic.h"

namespace kalondra::quic::detail {

// connect(), but offering `alpn` instead of our protocol (to see a peer refuse it).
Task<Result<std::shared_ptr<Connection>>> connect_offering(
    const boost::asio::ip::udp::endpoint& server, const ClientConfig& config,
    const std::string& alpn);

}  // namespace kalondra::quic::detail
