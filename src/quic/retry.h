#pragma once
// Address validation for the server: the tokens a Retry packet carries. A token binds the
// client's address, the connection ID the server chose for the Retry and the client's original
// one, under a key made at random when the server starts (and never shown anywhere); it is
// good for a short while only. Internal to src/quic.

#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kalondra::quic {

class RetryTokens {
 public:
  static constexpr auto kLifetime = std::chrono::seconds(10);

  RetryTokens();  // a fresh random key

  // The Retry packet answering a client Initial `hd` from `from`: a new connection ID for the
  // client to use and a token for its next Initial. Empty if it could not be made.
  std::vector<std::uint8_t> retry_packet(const ngtcp2_pkt_hd& hd,
                                         const boost::asio::ip::udp::endpoint& from,
                                         ngtcp2_tstamp now) const;

  // The token for a client at `from` that first wrote to `original_dcid` and is told by our
  // Retry to use `retry_scid`; empty if it could not be made.
  std::vector<std::uint8_t> token(std::uint32_t version, const boost::asio::ip::udp::endpoint& from,
                                  const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                  ngtcp2_tstamp now) const;

  // The client's original destination connection ID when `token`, carried by an Initial to
  // `dcid` in `version` from `from`, is one of ours, unaltered and not expired; nullopt
  // otherwise.
  std::optional<ngtcp2_cid> check(std::span<const std::uint8_t> token, std::uint32_t version,
                                  const ngtcp2_cid& dcid,
                                  const boost::asio::ip::udp::endpoint& from,
                                  ngtcp2_tstamp now) const;

  // Whether an Initial's token claims to come from a Retry (rather than being absent or of
  // another kind, which the server ignores).
  static bool is_retry_token(std::span<const std::uint8_t> token);

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace kalondra::quic
