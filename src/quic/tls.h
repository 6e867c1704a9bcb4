#pragma once
// GnuTLS side of the transport: certificate credentials, per-connection TLS sessions wired to
// ngtcp2, and the words we report when a handshake fails. Internal to src/quic.

#include <boost/asio/ip/address.hpp>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "quic/quic.h"

struct ngtcp2_crypto_conn_ref;

namespace kalondra::quic::tls {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};

// What one side of the transport proves itself with: a certificate (on a client, the trust to
// check the server's), or a key shared by a closed group of peers (SharedKey). Shared by every
// connection of a server.
struct Credentials {
  std::shared_ptr<gnutls_certificate_credentials_st> certificate;
  std::shared_ptr<gnutls_psk_client_credentials_st> key_client;
  std::shared_ptr<gnutls_psk_server_credentials_st> key_server;
};

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// The address `host` spells when it is an IP literal ("192.0.2.1", "2001:db8::1"); nullopt
// for a host name and anything else.
std::optional<boost::asio::ip::address> ip_literal(const std::string& host);

// Client credentials: the system trust store and the certificates of `trusted_pem` (PEM, may be
// empty), or nothing at all when `insecure`.
Result<Credentials> client_credentials(bool insecure, const std::string& trusted_pem = {});
// Server credentials from a PEM certificate chain and its PEM private key.
Result<Credentials> server_credentials(const std::string& cert_pem, const std::string& key_pem);
// Credentials of a member of the group that shares `key`, for connections that speak `alpn`:
// the TLS key is derived from both (HKDF-SHA-256), so it serves that protocol only.
Result<Credentials> shared_key_credentials(const SharedKey& key, const std::string& alpn,
                                           bool server);

// A client session for `server_name`: TLS 1.3 only, ALPN `alpn` mandatory. With certificate
// credentials the chain is checked against their trust and the name unless `insecure`; then
// `unverified` decides (every chain is accepted when it is null). With a shared key only the
// (EC)DHE key exchanges with it are offered.
Result<Session> client_session(const Credentials& credentials, const std::string& server_name,
                               bool insecure, ngtcp2_crypto_conn_ref* conn_ref,
                               const std::string& alpn,
                               gnutls_certificate_verify_function* unverified = nullptr);
Result<Session> server_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* conn_ref,
                               const std::string& alpn);
// On a server session after the handshake: the name a shared-key peer presented; empty with
// certificates.
std::string shared_key_peer(gnutls_session_int* session);

// The DER of the certificate the peer presented first (its own); empty when it presented none.
// Valid while the session lives.
std::span<const std::uint8_t> peer_leaf(gnutls_session_t session);

// True when the session agreed on `alpn`.
bool alpn_agreed(gnutls_session_t session, const std::string& alpn);

// Why a client handshake failed, for the error text: the alert we sent or received and, when
// the chain was checked, the verification status in words. Empty parts are left out.
std::string failure_reason(gnutls_session_t session, int alert, bool verified);

// Text for a TLS alert code: "42 (Certificate is bad)".
std::string alert_text(int alert);

}  // namespace kalondra::quic::tls
