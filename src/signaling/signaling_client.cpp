#include "signaling/signaling_client.h"

#include <boost/asio/ip/udp.hpp>

#include <cctype>
#include <optional>
#include <span>

#include "base/base64.h"
#include "base/fill.h"
#include "identity/identity.h"
#include "identity/pins.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "quic/quic.h"
#include "signaling/resolve.h"

namespace kalondra::signaling {

using protocol::Msg;

namespace {

std::string trim_white_space(const std::string& text) {
  const char* blank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

Msg request(const char* type, const std::string& target) {
  Msg m;
  m.type = type;
  m.target_id = target;
  return m;
}

// A fingerprint as stored: lower-case hex without separators, whether it was written so or as
// the server prints it ("AB:CD:…").
std::string plain_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The certificates a self-hosted server may be verified with: the file's text, empty when there
// is no file.
Result<std::string> trusted_certificates(const std::filesystem::path& file) {
  if (file.empty()) return std::string();
  auto text = platform::read_file(file);
  if (!text) {
    return std::unexpected(
        std::move(text.error()).context(fill("leyendo {}", platform::path_text(file))));
  }
  if (!*text) return std::string();
  if (auto counted = quic::count_certificates(**text); !counted) {
    return std::unexpected(
        std::move(counted.error())
            .context(fill("certificados de confianza en {}", platform::path_text(file))));
  }
  return std::move(**text);
}

// The check of an unverified server's certificate against the fingerprint remembered for
// `server` in `known_servers` (which the refusal names); nullopt `remembered`: a first meeting,
// accepted. The fingerprint shown is left in `seen`.
std::function<Result<>(std::span<const std::uint8_t>)> remembered_certificate_check(
    std::string server, std::optional<std::string> remembered, std::filesystem::path known_servers,
    std::shared_ptr<std::string> seen) {
  if (remembered) remembered = plain_fingerprint(*remembered);
  return [server = std::move(server), remembered = std::move(remembered),
          known_servers = std::move(known_servers),
          seen = std::move(seen)](std::span<const std::uint8_t> leaf) -> Result<> {
    std::string fingerprint = quic::certificate_fingerprint(leaf);
    if (seen) *seen = fingerprint;
    if (!remembered || *remembered == fingerprint) return {};
    return fail(
        fill("el servidor {} presenta un certificado distinto del que se recordaba "
             "(huella SHA-256 recordada {}, presentada {}): alguien podría estar "
             "suplantando al servidor; si de verdad cambió de certificado, borre la "
             "línea de {} en {} para aceptar el nuevo",
             server, quic::fingerprint_text(*remembered), quic::fingerprint_text(fingerprint),
             server, platform::path_text(known_servers)),
        ErrorKind::Tls);
  };
}

}  // namespace

ServerTrust trust_beside_identity(const std::filesystem::path& identity_path) {
  ServerTrust trust;
  trust.trusted_servers = identity::beside_identity(identity_path, kTrustedServersFile);
  trust.known_servers = identity::beside_identity(identity_path, identity::kKnownServersFile);
  return trust;
}

Task<Result<Registration>> register_device(protocol::MsgStream& stream,
                                           identity::DeviceIdentity& identity,
                                           const features::List& offer) {
  Msg hello;
  hello.type = "hello";
  hello.pubkey = base64::encode(identity.public_key());
  hello.id = identity.id();
  hello.version = kHelloVersion;
  if (auto sent = co_await stream.write_msg(hello); !sent) co_return std::unexpected(sent.error());

  auto challenge = co_await stream.read_msg();
  if (!challenge) co_return std::unexpected(challenge.error());
  if (challenge->type == "error") {
    co_return fail(fill("el servidor rechazó el saludo: {} ({})", challenge->message.value_or(""),
                        challenge->code.value_or("")),
                   ErrorKind::Denied);
  }
  if (challenge->type != "challenge") {
    co_return fail(fill("se esperaba challenge, llegó {}", challenge->type), ErrorKind::Protocol);
  }
  if (!challenge->nonce) co_return fail("challenge sin nonce", ErrorKind::Protocol);
  auto nonce = base64::decode(trim_white_space(*challenge->nonce));
  if (!nonce) {
    co_return std::unexpected(
        Error("base64 no válido", ErrorKind::InvalidData).context("nonce no descifrable"));
  }

  Msg proof;
  proof.type = "proof";
  proof.signature = identity.sign_base64(*nonce);
  if (auto sent = co_await stream.write_msg(proof); !sent) co_return std::unexpected(sent.error());

  auto registered = co_await stream.read_msg();
  if (!registered) co_return std::unexpected(registered.error());
  if (registered->type == "error") {
    co_return fail(fill("registro rechazado: {} ({})", registered->message.value_or(""),
                        registered->code.value_or("")),
                   ErrorKind::Denied);
  }
  if (registered->type != "registered") {
    co_return fail(fill("se esperaba registered, llegó {}", registered->type), ErrorKind::Protocol);
  }
  if (!registered->id) co_return fail("registered sin id", ErrorKind::Protocol);
  if (auto saved = identity.set_id(*registered->id); !saved) {
    co_return std::unexpected(saved.error());
  }
  Registration registration{*registered->id, registered->endpoint.value_or(""),
                            registered->features.has_value()};
  if (registration.carries_features && !offer.empty()) {
    Msg offered;
    offered.type = "features";
    offered.features = features::format(offer);
    if (auto sent = co_await stream.write_msg(offered); !sent) {
      co_return std::unexpected(sent.error());
    }
  }
  co_return registration;
}

Task<Result<>> await_relay(protocol::MsgStream& stream, std::string ticket) {
  Msg open;
  open.type = "relay_open";
  open.ticket = ticket;
  if (auto sent = co_await stream.write_msg(open); !sent) co_return std::unexpected(sent.error());
  auto answer = co_await stream.read_msg();
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->type != "relay_ok") {
    co_return fail(fill("el servidor rechazó el túnel: {}", answer->message.value_or(answer->type)),
                   ErrorKind::Denied);
  }
  co_return Result<>{};
}

SignalingClient::SignalingClient(std::shared_ptr<quic::Connection> connection,
                                 protocol::MsgStream stream, Registration registration,
                                 features::List offered)
    : connection_(std::move(connection)),
      stream_(std::move(stream)),
      registration_(std::move(registration)),
      offered_(registration_.carries_features ? std::move(offered) : features::List{}) {}

Task<Result<>> SignalingClient::lookup(std::string device_id) {
  co_return co_await stream_.write_msg(request("lookup", device_id));
}

Task<Result<>> SignalingClient::request_connect(std::string device_id) {
  co_return co_await stream_.write_msg(request("connect", device_id));
}

Task<Result<>> SignalingClient::send_ping() {
  Msg ping;
  ping.type = "ping";
  co_return co_await stream_.write_msg(ping);
}

Task<Result<Msg>> SignalingClient::read_msg() { co_return co_await stream_.read_msg(); }

Task<Result<SignalingClient>> connect_and_register(std::string server, bool insecure,
                                                   identity::DeviceIdentity& identity,
                                                   features::List offer, ServerTrust trust) {
  auto resolved = co_await resolve_server(server);
  if (!resolved) co_return std::unexpected(resolved.error());

  // The local socket is IPv4 ("0.0.0.0:0"): an IPv6-only server cannot be reached from it.
  if (!resolved->endpoint.address().is_v4()) {
    co_return std::unexpected(Error("la dirección no es IPv4 y el socket local sí", ErrorKind::Io)
                                  .context("iniciando conexión QUIC"));
  }

  quic::ClientConfig config;
  config.server_name = resolved->server_name;
  config.insecure = insecure;
  // Registered and idle, the connection carries only the heartbeat. During a session a PING
  // follows a quiet second, so a server gone mid-session is noticed (as silence, or at once
  // through its stateless reset) while only the other device was sending.
  config.busy_keep_alive = kSessionKeepAlive;
  // Not verified, the server is held to the certificate it showed the first time.
  const bool remembers = insecure && !trust.known_servers.empty();
  std::optional<std::string> remembered;
  auto seen = std::make_shared<std::string>();
  if (remembers) {
    auto found = identity::PinFile(trust.known_servers).find(server);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) remembered = std::move((*found)->value);
    config.check_unverified_certificate =
        remembered_certificate_check(server, remembered, trust.known_servers, seen);
  }
  if (!insecure) {
    auto trusted = trusted_certificates(trust.trusted_servers);
    if (!trusted) co_return std::unexpected(std::move(trusted.error()));
    config.trusted_pem = std::move(*trusted);
  }
  auto connection = co_await quic::connect(resolved->endpoint, config);
  if (!connection) {
    co_return std::unexpected(
        std::move(connection.error()).context(fill("conectando con {}", server)));
  }
  if (remembers && !remembered) {
    if (auto saved = identity::PinFile(trust.known_servers).remember({server, *seen, {}}); !saved) {
      co_return std::unexpected(
          std::move(saved.error()).context(fill("recordando el certificado de {}", server)));
    }
    if (trust.first_meeting) {
      trust.first_meeting(
          fill("servidor {} sin verificar: huella SHA-256 {}; se recordará para "
               "las próximas conexiones",
               server, quic::fingerprint_text(*seen)));
    }
  }

  auto stream = co_await (*connection)->open_stream();
  if (!stream) {
    co_return std::unexpected(std::move(stream.error()).context("abriendo flujo de señalización"));
  }
  protocol::MsgStream signalling(std::move(*stream));
  auto registration = co_await register_device(signalling, identity, offer);
  if (!registration) co_return std::unexpected(registration.error());
  co_return SignalingClient(std::move(*connection), std::move(signalling), std::move(*registration),
                            std::move(offer));
}

Task<Result<protocol::MsgStream>> open_relay(std::shared_ptr<quic::Connection> connection,
                                             std::string ticket) {
  auto stream = co_await connection->open_stream();
  if (!stream) {
    co_return std::unexpected(std::move(stream.error()).context("abriendo flujo de medios"));
  }
  protocol::MsgStream media(std::move(*stream));
  if (auto ok = co_await await_relay(media, ticket); !ok) co_return std::unexpected(ok.error());
  co_return media;
}

}  // namespace kalondra::signaling
