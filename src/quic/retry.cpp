// Retry tokens: ngtcp2's crypto library makes and checks them; the key stays here.

#include "quic/retry.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/core.h"

namespace kalondra::quic {

RetryTokens::RetryTokens() { gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()); }

bool RetryTokens::is_retry_token(std::span<const std::uint8_t> token) {
  return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::vector<std::uint8_t> RetryTokens::token(std::uint32_t version,
                                             const boost::asio::ip::udp::endpoint& from,
                                             const ngtcp2_cid& retry_scid,
                                             const ngtcp2_cid& original_dcid,
                                             ngtcp2_tstamp now) const {
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const auto addr = as_ngtcp2(from);
  const auto n =
      ngtcp2_crypto_generate_retry_token(token.data(), key_.data(), key_.size(), version, addr.addr,
                                         addr.addrlen, &retry_scid, &original_dcid, now);
  if (n < 0) return {};
  token.resize(static_cast<std::size_t>(n));
  return token;
}

std::vector<std::uint8_t> RetryTokens::retry_packet(const ngtcp2_pkt_hd& hd,
                                                    const boost::asio::ip::udp::endpoint& from,
                                                    ngtcp2_tstamp now) const {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kServerCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  const auto t = token(hd.version, from, retry_scid, hd.dcid, now);
  if (t.empty()) return {};
  std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid,
                                           &retry_scid, &hd.dcid, t.data(), t.size());
  if (n < 0) return {};
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::optional<ngtcp2_cid> RetryTokens::check(std::span<const std::uint8_t> token,
                                             std::uint32_t version, const ngtcp2_cid& dcid,
                                             const boost::asio::ip::udp::endpoint& from,
                                             ngtcp2_tstamp now) const {
  if (!is_retry_token(token)) return std::nullopt;
  ngtcp2_cid odcid{};
  const auto addr = as_ngtcp2(from);
  const auto lifetime = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count());
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), key_.data(), key_.size(),
                                       version, addr.addr, addr.addrlen, &dcid, lifetime, now) != 0)
    return std::nullopt;
  return odcid;
}

}  // namespace kalondra::quic
