#include "quic/tls.h"

#include <boost/asio/ip/address.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/fill.h"
#include "quic/quic.h"

namespace kalondra::quic {

namespace {

// TLS 1.3 only, as QUIC requires; the groups and ciphers ngtcp2 supports with GnuTLS.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Without verification the client still declares exactly these handshake signature schemes,
// in this order.
constexpr const char* kNoVerifyPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EdDSA-Ed25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:%DISABLE_TLS13_COMPAT_MODE";

// Between members of a group that share a key: TLS 1.3 with that key, and only together with an
// (EC)DHE exchange (never the key alone, which would give no forward secrecy). The key's hash is
// SHA-256, so only the ciphers that go with it.
constexpr const char* kSharedKeyPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:-KX-ALL:"
    "+ECDHE-PSK:%DISABLE_TLS13_COMPAT_MODE";

enum class Kind { Normal, NoVerify, SharedKey };

// The priority lists, parsed once for the whole process: every session refers to the same
// read-only cache instead of building its own (about 8 KB a connection). Never freed.
struct Priorities {
  gnutls_priority_t normal = nullptr;
  gnutls_priority_t no_verify = nullptr;
  gnutls_priority_t shared_key = nullptr;
  int error = 0;  // why one of them could not be parsed
};

const Priorities& priorities() {
  static const Priorities parsed = [] {
    Priorities p;
    if (int rv = gnutls_priority_init(&p.normal, kPriority, nullptr); rv < 0) p.error = rv;
    if (int rv = gnutls_priority_init(&p.no_verify, kNoVerifyPriority, nullptr); rv < 0)
      p.error = rv;
#ifdef KALONDRA_SHARED_KEYS
    if (int rv = gnutls_priority_init(&p.shared_key, kSharedKeyPriority, nullptr); rv < 0)
      p.error = rv;
#endif
    return p;
  }();
  return parsed;
}

int set_priority(gnutls_session_t session, Kind kind) {
  const Priorities& p = priorities();
  if (p.error < 0) return p.error;
  switch (kind) {
    case Kind::NoVerify:
      return gnutls_priority_set(session, p.no_verify);
    case Kind::SharedKey:
      return gnutls_priority_set(session, p.shared_key);
    case Kind::Normal:
      break;
  }
  return gnutls_priority_set(session, p.normal);
}

// Frees what GnuTLS allocated for us. Its allocator is malloc; the gnutls_free variable itself
// is not used, since a static Windows build cannot link it.
void release(void* data) { std::free(data); }

std::unexpected<Error> gnutls_failure(const char* what, int rv) {
  return fail(fill("{}: {}", what, gnutls_strerror(rv)), ErrorKind::Tls);
}

// The verifier used with the insecure flag when nothing else decides: every chain, for every
// name, is accepted.
int accept_every_chain(gnutls_session_t) { return 0; }

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};

Result<std::string> export_pem(int (*exporter)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*),
                               void* object) {
  gnutls_datum_t out{};
  if (int rv = exporter(object, GNUTLS_X509_FMT_PEM, &out); rv < 0)
    return gnutls_failure("exportando PEM", rv);
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  release(out.data);
  return pem;
}

using Certificate = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// The first certificate of `pem`.
Result<Certificate> import_certificate(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0)
    return gnutls_failure("leyendo el certificado", rv);
  Certificate crt(raw);
  const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                             static_cast<unsigned>(pem.size())};
  if (int rv = gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_PEM); rv < 0)
    return gnutls_failure("leyendo el certificado", rv);
  return crt;
}

}  // namespace

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) < 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

std::string fingerprint_text(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    const char c = hex[i];
    out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

Result<std::size_t> count_certificates(const std::string& pem) {
  gnutls_x509_crt_t* list = nullptr;
  unsigned size = 0;
  const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                             static_cast<unsigned>(pem.size())};
  const int rv = gnutls_x509_crt_list_import2(&list, &size, &datum, GNUTLS_X509_FMT_PEM, 0);
  if (rv == GNUTLS_E_NO_CERTIFICATE_FOUND || (rv >= 0 && size == 0)) {
    if (list) release(list);
    return fail("no contiene ningún certificado PEM", ErrorKind::InvalidData);
  }
  if (rv < 0) return gnutls_failure("certificado PEM ilegible", rv);
  for (unsigned i = 0; i < size; ++i) gnutls_x509_crt_deinit(list[i]);
  release(list);
  return std::size_t{size};
}

Result<std::string> key_pair_fingerprint(const std::string& cert_pem, const std::string& key_pem) {
  auto crt = import_certificate(cert_pem);
  if (!crt) return std::unexpected(crt.error());
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0)
    return gnutls_failure("leyendo la clave", rv);
  std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter> key(raw_key);
  const gnutls_datum_t key_datum{
      reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
      static_cast<unsigned>(key_pem.size())};
  if (int rv = gnutls_x509_privkey_import2(key.get(), &key_datum, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN);
      rv < 0)
    return gnutls_failure("leyendo la clave", rv);
  // The two belong together when they name the same public key.
  std::array<unsigned char, 64> of_cert{}, of_key{};
  std::size_t cert_size = of_cert.size(), key_size = of_key.size();
  if (int rv = gnutls_x509_crt_get_key_id(crt->get(), GNUTLS_KEYID_USE_SHA256, of_cert.data(),
                                          &cert_size);
      rv < 0)
    return gnutls_failure("leyendo el certificado", rv);
  if (int rv = gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, of_key.data(),
                                              &key_size);
      rv < 0)
    return gnutls_failure("leyendo la clave", rv);
  if (cert_size != key_size || std::memcmp(of_cert.data(), of_key.data(), cert_size) != 0)
    return fail("la clave no es la del certificado", ErrorKind::InvalidData);
  gnutls_datum_t der{};
  if (int rv = gnutls_x509_crt_export2(crt->get(), GNUTLS_X509_FMT_DER, &der); rv < 0)
    return gnutls_failure("leyendo el certificado", rv);
  std::string fingerprint = certificate_fingerprint({der.data, der.size});
  release(der.data);
  return fingerprint;
}

Result<std::string> read_pem_file(const std::filesystem::path& path) {
  const std::u8string name8 = path.u8string();
  const std::string name(name8.begin(), name8.end());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fill("no se pudo abrir {}", name), ErrorKind::Io);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return fail(fill("no se pudo leer {}", name), ErrorKind::Io);
  return text.str();
}

Result<SelfSigned> make_self_signed(const std::string& common_name) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0)
    return gnutls_failure("creando la clave", rv);
  std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter> key(raw_key);
  if (int rv = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0)
    return gnutls_failure("generando la clave", rv);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw_crt); rv < 0)
    return gnutls_failure("creando el certificado", rv);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);

  std::array<unsigned char, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive integer
  const std::time_t now = std::time(nullptr);
  int rv = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + 10LL * 365 * 24 * 3600);
  if (rv >= 0)
    rv =
        gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size()));
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rv >= 0) {
    if (const auto ip = tls::ip_literal(common_name); ip && ip->is_v4()) {
      const auto bytes = ip->to_v4().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, bytes.data(),
                                                bytes.size(), GNUTLS_FSAN_SET);
    } else if (ip) {
      const auto bytes = ip->to_v6().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, bytes.data(),
                                                bytes.size(), GNUTLS_FSAN_SET);
    } else {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, common_name.data(),
                                                static_cast<unsigned>(common_name.size()),
                                                GNUTLS_FSAN_SET);
    }
  }
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return gnutls_failure("firmando el certificado", rv);

  SelfSigned out;
  auto cert_pem = export_pem(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
        return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(o), f, d);
      },
      crt.get());
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = export_pem(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
        return gnutls_x509_privkey_export2_pkcs8(static_cast<gnutls_x509_privkey_t>(o), f, nullptr,
                                                 GNUTLS_PKCS_PLAIN, d);
      },
      key.get());
  if (!key_pem) return std::unexpected(key_pem.error());
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);

  std::array<unsigned char, 32> digest{};
  std::size_t digest_size = digest.size();
  if (rv = gnutls_x509_crt_get_fingerprint(crt.get(), GNUTLS_DIG_SHA256, digest.data(),
                                           &digest_size);
      rv < 0)
    return gnutls_failure("calculando la huella", rv);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest_size; ++i) {
    out.sha256_fingerprint.push_back(kHex[digest[i] >> 4]);
    out.sha256_fingerprint.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

namespace tls {

std::optional<boost::asio::ip::address> ip_literal(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

namespace {

std::shared_ptr<gnutls_certificate_credentials_st> share(gnutls_certificate_credentials_t c) {
  return {c, CredentialsDeleter{}};
}

#ifdef KALONDRA_SHARED_KEYS
// The TLS key of a group for one protocol: HKDF-SHA-256 of the group's secret, with the protocol
// as its context, so the same secret never serves two protocols with one key.
constexpr std::string_view kKeySalt = "kalondra shared key";
constexpr std::size_t kDerivedKeySize = 32;

Result<std::vector<std::uint8_t>> derive_key(const std::vector<std::uint8_t>& secret,
                                             const std::string& alpn) {
  const gnutls_datum_t ikm{const_cast<unsigned char*>(secret.data()),
                           static_cast<unsigned>(secret.size())};
  const gnutls_datum_t salt{reinterpret_cast<unsigned char*>(const_cast<char*>(kKeySalt.data())),
                            static_cast<unsigned>(kKeySalt.size())};
  std::array<std::uint8_t, 32> prk{};
  if (int rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data()); rv < 0)
    return gnutls_failure("derivando la clave compartida", rv);
  const gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
  const gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
  std::vector<std::uint8_t> key(kDerivedKeySize);
  const int rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info, key.data(), key.size());
  gnutls_memset(prk.data(), 0, prk.size());
  if (rv < 0) return gnutls_failure("derivando la clave compartida", rv);
  return key;
}

// GnuTLS asks a server for the key by a function without a context of its own: the key of each
// server's credentials is found here, by the credentials the session uses.
std::mutex server_keys_mutex;
std::map<const void*, std::vector<std::uint8_t>> server_keys;

int server_key_for(gnutls_session_t session, const gnutls_datum_t* identity, gnutls_datum_t* key) {
  if (identity == nullptr || identity->size == 0) return -1;
  void* credentials = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_PSK, &credentials) < 0) return -1;
  std::lock_guard lock(server_keys_mutex);
  const auto it = server_keys.find(credentials);
  if (it == server_keys.end()) return -1;
  // GnuTLS frees the copy with its allocator, which is malloc.
  key->data = static_cast<unsigned char*>(std::malloc(it->second.size()));
  if (key->data == nullptr) return -1;
  std::memcpy(key->data, it->second.data(), it->second.size());
  key->size = static_cast<unsigned>(it->second.size());
  return 0;
}
#endif

}  // namespace

Result<Credentials> client_credentials(bool insecure, const std::string& trusted_pem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0)
    return gnutls_failure("preparando credenciales TLS", rv);
  auto cred = share(raw);
  if (!insecure) {
    int loaded = gnutls_certificate_set_x509_system_trust(cred.get());
    if (loaded < 0) return gnutls_failure("cargando las autoridades del sistema", loaded);
    if (!trusted_pem.empty()) {
      const gnutls_datum_t pem{
          reinterpret_cast<unsigned char*>(const_cast<char*>(trusted_pem.data())),
          static_cast<unsigned>(trusted_pem.size())};
      loaded = gnutls_certificate_set_x509_trust_mem(cred.get(), &pem, GNUTLS_X509_FMT_PEM);
      if (loaded < 0) return gnutls_failure("cargando los certificados de confianza", loaded);
      if (loaded == 0)
        return fail("los certificados de confianza no contienen ningún certificado",
                    ErrorKind::Tls);
    }
  }
  return Credentials{std::move(cred), nullptr, nullptr};
}

Result<Credentials> server_credentials(const std::string& cert_pem, const std::string& key_pem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0)
    return gnutls_failure("preparando credenciales TLS", rv);
  auto cred = share(raw);
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                            static_cast<unsigned>(cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(cred.get(), &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0)
    return gnutls_failure("cargando certificado y clave", rv);
  return Credentials{std::move(cred), nullptr, nullptr};
}

#ifdef KALONDRA_SHARED_KEYS
std::string shared_key_peer(gnutls_session_int* session) {
  gnutls_datum_t name{};
  if (gnutls_psk_server_get_username2(session, &name) < 0 || !name.data) return {};
  return std::string(reinterpret_cast<const char*>(name.data), name.size);
}

Result<Credentials> shared_key_credentials(const SharedKey& shared, const std::string& alpn,
                                           bool server) {
  if (shared.secret.size() < kMinSharedSecret)
    return fail(fill("la clave compartida tiene {} bytes; hacen falta al menos {}",
                     shared.secret.size(), kMinSharedSecret),
                ErrorKind::Tls);
  auto key = derive_key(shared.secret, alpn);
  if (!key) return std::unexpected(key.error());
  if (server) {
    gnutls_psk_server_credentials_t raw = nullptr;
    if (int rv = gnutls_psk_allocate_server_credentials(&raw); rv < 0)
      return gnutls_failure("preparando credenciales TLS", rv);
    {
      std::lock_guard lock(server_keys_mutex);
      server_keys[raw] = std::move(*key);
    }
    std::shared_ptr<gnutls_psk_server_credentials_st> cred(
        raw, [](gnutls_psk_server_credentials_t c) {
          {
            std::lock_guard lock(server_keys_mutex);
            auto it = server_keys.find(c);
            gnutls_memset(it->second.data(), 0, it->second.size());
            server_keys.erase(it);
          }
          gnutls_psk_free_server_credentials(c);
        });
    gnutls_psk_set_server_credentials_function2(cred.get(), server_key_for);
    return Credentials{nullptr, nullptr, std::move(cred)};
  }
  if (shared.identity.empty())
    return fail("la clave compartida necesita un nombre con que presentarse", ErrorKind::Tls);
  gnutls_psk_client_credentials_t raw = nullptr;
  if (int rv = gnutls_psk_allocate_client_credentials(&raw); rv < 0)
    return gnutls_failure("preparando credenciales TLS", rv);
  std::shared_ptr<gnutls_psk_client_credentials_st> cred(raw, gnutls_psk_free_client_credentials);
  const gnutls_datum_t name{
      reinterpret_cast<unsigned char*>(const_cast<char*>(shared.identity.data())),
      static_cast<unsigned>(shared.identity.size())};
  const gnutls_datum_t key_datum{key->data(), static_cast<unsigned>(key->size())};
  const int rv =
      gnutls_psk_set_client_credentials2(cred.get(), &name, &key_datum, GNUTLS_PSK_KEY_RAW);
  gnutls_memset(key->data(), 0, key->size());
  if (rv < 0) return gnutls_failure("cargando la clave compartida", rv);
  return Credentials{nullptr, std::move(cred), nullptr};
}
#else
// This build's GnuTLS has no keys shared in advance (the Windows one, whose server has no cluster
// of nodes to link).
std::string shared_key_peer(gnutls_session_int*) { return {}; }

Result<Credentials> shared_key_credentials(const SharedKey&, const std::string&, bool) {
  return fail("esta compilación no admite claves compartidas", ErrorKind::Tls);
}
#endif

namespace {

// Attaches the credentials to a session, with the priority list that goes with them.
int use_credentials(gnutls_session_t session, const Credentials& credentials, bool insecure) {
  if (credentials.key_client || credentials.key_server) {
    if (int rv = set_priority(session, Kind::SharedKey); rv < 0) return rv;
    if (credentials.key_client)
      return gnutls_credentials_set(session, GNUTLS_CRD_PSK, credentials.key_client.get());
    return gnutls_credentials_set(session, GNUTLS_CRD_PSK, credentials.key_server.get());
  }
  if (int rv = set_priority(session, insecure ? Kind::NoVerify : Kind::Normal); rv < 0) return rv;
  return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.certificate.get());
}

gnutls_datum_t alpn_datum(const std::string& alpn) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
          static_cast<unsigned>(alpn.size())};
}

}  // namespace

Result<Session> client_session(const Credentials& credentials, const std::string& server_name,
                               bool insecure, ngtcp2_crypto_conn_ref* conn_ref,
                               const std::string& alpn,
                               gnutls_certificate_verify_function* unverified) {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
    return gnutls_failure("creando la sesión TLS", rv);
  Session session(raw);
  if (ngtcp2_crypto_gnutls_configure_client_session(session.get()) != 0)
    return fail("configurando TLS para QUIC", ErrorKind::Tls);
  gnutls_session_set_ptr(session.get(), conn_ref);
  if (int rv = use_credentials(session.get(), credentials, insecure); rv < 0)
    return gnutls_failure("asignando credenciales TLS", rv);
  const gnutls_datum_t offered = alpn_datum(alpn);
  if (int rv = gnutls_alpn_set_protocols(session.get(), &offered, 1, GNUTLS_ALPN_MANDATORY); rv < 0)
    return gnutls_failure("configurando ALPN", rv);
  if (!credentials.certificate) return session;  // the shared key is all there is to check
  // SNI carries host names only; an IP literal is still checked against the IP subjectAltName.
  if (!server_name.empty() && !ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv < 0)
      return gnutls_failure("nombre de servidor no válido", rv);
  }
  if (insecure)
    gnutls_session_set_verify_function(session.get(), unverified ? unverified : accept_every_chain);
  else
    gnutls_session_set_verify_cert(session.get(), server_name.c_str(), 0);
  return session;
}

Result<Session> server_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* conn_ref,
                               const std::string& alpn) {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(
          &raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0)
    return gnutls_failure("creando la sesión TLS", rv);
  Session session(raw);
  if (ngtcp2_crypto_gnutls_configure_server_session(session.get()) != 0)
    return fail("configurando TLS para QUIC", ErrorKind::Tls);
  gnutls_session_set_ptr(session.get(), conn_ref);
  if (int rv = use_credentials(session.get(), credentials, false); rv < 0)
    return gnutls_failure("asignando credenciales TLS", rv);
  const gnutls_datum_t accepted = alpn_datum(alpn);
  if (int rv = gnutls_alpn_set_protocols(session.get(), &accepted, 1,
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv < 0)
    return gnutls_failure("configurando ALPN", rv);
  return session;
}

std::span<const std::uint8_t> peer_leaf(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return {};
  return {chain[0].data, chain[0].size};
}

bool alpn_agreed(gnutls_session_t session, const std::string& alpn) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

std::string alert_text(int alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fill("{} ({})", alert, name ? name : "desconocida");
}

std::string failure_reason(gnutls_session_t session, int alert, bool verified) {
  std::string out;
  if (alert != 0) out = fill("alerta TLS {}", alert_text(alert));
  if (verified) {
    // The status is meaningful only when this side asked GnuTLS to check the chain.
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status != 0) {
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        if (!out.empty()) out += "; ";
        out += "verificación: ";
        std::string_view words(reinterpret_cast<const char*>(text.data), text.size);
        while (!words.empty() && (words.back() == ' ' || words.back() == '\0'))
          words.remove_suffix(1);
        out.append(words);
        release(text.data);
      }
    }
  }
  return out;
}

}  // namespace tls
}  // namespace kalondra::quic
