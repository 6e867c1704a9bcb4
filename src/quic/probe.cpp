// A client's first Initial without the client: the seam load generators and tests use to
// knock on a server's door many times over.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "base/fill.h"
#include "quic/core.h"
#include "quic/detail.h"

namespace kalondra::quic::detail {

namespace {

// Owns the ngtcp2 connection while client_initial runs, so that its early returns free it.
// ref.user_data holds the address of this very object, so a Probe must stay where it is once that
// pointer is set.
struct Probe {
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ~Probe() {
    if (conn) ngtcp2_conn_del(conn);
  }
};

// ngtcp2 calls this when it wants another connection ID to offer: the ID, its length and the reset
// token are filled in place, and 0 reports success.
int probe_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> client_initial(std::span<const std::uint8_t> token) {
  return client_initial(InitialShape{token});
}

Result<std::vector<std::uint8_t>> client_initial(const InitialShape& shape) {
  static const auto credentials = tls::client_credentials(true);
  if (!credentials) return std::unexpected(credentials.error());

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kServerCidLen;
  scid.datalen = kClientScidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
  if (!shape.dcid.empty()) {
    if (shape.dcid.size() > NGTCP2_MAX_CIDLEN) return fail("ID de conexión demasiado largo");
    dcid.datalen = shape.dcid.size();
    std::copy(shape.dcid.begin(), shape.dcid.end(), dcid.data);
  }
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);

  ngtcp2_callbacks cb = crypto_callbacks(false);
  cb.get_new_connection_id = probe_new_cid;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.token = {const_cast<std::uint8_t*>(shape.token.data()), shape.token.size()};
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  if (shape.refused_parameters) params.active_connection_id_limit = 1;

  // The path is not written into the packet; any pair of addresses does.
  const boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::loopback(), 1),
      remote(boost::asio::ip::address_v4::loopback(), 2);
  const ngtcp2_path path{as_ngtcp2(local), as_ngtcp2(remote), nullptr};

  Probe probe;
  probe.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Probe*>(ref->user_data)->conn;
  };
  probe.ref.user_data = &probe;
  if (int rv = ngtcp2_conn_client_new(&probe.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, &probe);
      rv != 0)
    return fail(fill("ngtcp2: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
  auto session = tls::client_session(*credentials, "localhost", true, &probe.ref, kAlpn);
  if (!session) return std::unexpected(session.error());
  ngtcp2_conn_set_tls_native_handle(probe.conn, session->get());

  std::vector<std::uint8_t> packet(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_pkt(probe.conn, &ps.path, &pi, packet.data(), packet.size(), now_ts());
  // The connection goes before the TLS session it points to.
  ngtcp2_conn_del(probe.conn);
  probe.conn = nullptr;
  if (n <= 0) return fail(fill("ngtcp2: {}", ngtcp2_strerror(static_cast<int>(n))), ErrorKind::Io);
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::optional<RetryAnswer> read_retry(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd{};
  const auto header = ngtcp2_pkt_decode_hd_long(&hd, datagram.data(), datagram.size());
  // The token runs from the end of the header to the integrity tag.
  constexpr std::size_t kTag = 16;
  if (header < 0 || hd.type != NGTCP2_PKT_RETRY ||
      datagram.size() < static_cast<std::size_t>(header) + kTag)
    return std::nullopt;
  RetryAnswer answer;
  answer.dcid.assign(hd.scid.data, hd.scid.data + hd.scid.datalen);
  answer.token.assign(datagram.begin() + header, datagram.end() - kTag);
  return answer;
}

}  // namespace kalondra::quic::detail
