#pragma once
// GnuTLS side of the transport: certificate credentials, per-connection TLS sessions wired to
// ngtcp2, and the words we report when a handshake fails. Internal to src/quic.

#include <boost/asio/ip/address.hpp>
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

struct ngtcp2_crypto_conn_ref;

namespace kalondra::quic::tls {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// The address `host` spells when it is an IP literal ("192.0.2.1", "2001:db8::1"); nullopt
// for a host name and anything else.
std::optional<boost::asio::ip::address> ip_literal(const std::string& host);

// Client credentials: the system trust store, or nothing at all when `insecure`.
Result<std::shared_ptr<gnutls_certificate_credentials_st>> client_credentials(bool insecure);
// Server credentials from a PEM certificate chain and its PEM private key.
Result<std::shared_ptr<gnutls_certificate_credentials_st>> server_credentials(
    const std::string& cert_pem, const std::string& key_pem);

// A client session for `server_name`: TLS 1.3 only, ALPN "kalondra/0" mandatory, the chain
// checked against the credentials' trust and the name unless `insecure`.
Result<Session> client_session(gnutls_certificate_credentials_st* credentials,
                               const std::string& server_name, bool insecure,
                               ngtcp2_crypto_conn_ref* conn_ref, const std::string& alpn);
Result<Session> server_session(gnutls_certificate_credentials_st* credentials,
                               ngtcp2_crypto_conn_ref* conn_ref);

// True when the session agreed on our ALPN protocol.
bool alpn_agreed(gnutls_session_t session);

// Why a client handshake failed, for the error text: the alert we sent or received and, when
// the chain was checked, the verification status in words. Empty parts are left out.
std::string failure_reason(gnutls_session_t session, int alert, bool verified);

// Text for a TLS alert code: "42 (Certificate is bad)".
std::string alert_text(int alert);

}  // namespace kalondra::quic::tls
