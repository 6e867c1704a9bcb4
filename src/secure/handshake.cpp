#include "secure/handshake.h"

#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include "base/base64.h"
#include "base/fill.h"
#include "platform/platform.h"

namespace kalondra::secure {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPeerIdentityLabel = "la clave pública del otro equipo";
constexpr std::string_view kPeerEphemeralLabel = "la clave efímera del otro equipo";

std::string_view without_padding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// The checks on the peer's identity key that need no stream (steps before anything is sent).
Result<PublicKey> check_peer_identity(const identity::DeviceIdentity& own,
                                      std::string_view peer_key) {
  auto key = decode_key(peer_key, kPeerIdentityLabel);
  if (!key) return key;
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return fail("la clave pública del otro equipo no es válida", ErrorKind::InvalidData);
  }
  if (base64::encode(own.public_key()) == without_padding(peer_key)) {
    return fail("el otro extremo presenta nuestra propia identidad", ErrorKind::Protocol);
  }
  return key;
}

}  // namespace

Task<Result<SecureChannel>> establish_secure_channel(
    protocol::MsgStream stream, std::shared_ptr<const identity::DeviceIdentity> identity,
    std::string peer_key, std::string ticket, Role role, EphemeralSource random,
    std::string binding) {
  platform::ensure_sodium();
  auto peer_identity = check_peer_identity(*identity, peer_key);
  if (!peer_identity) co_return std::unexpected(peer_identity.error());

  // The ephemeral secret lives in a SecretKey, so every return below wipes it.
  SecretKey secret;
  std::span<std::uint8_t, 32> secret_bytes(secret.data(), 32);
  if (random) {
    random(secret_bytes);
  } else {
    platform::fill_random(secret_bytes);
  }
  secret_bytes[0] &= 248;
  secret_bytes[31] &= 127;
  secret_bytes[31] |= 64;
  PublicKey own_ephemeral;
  crypto_scalarmult_base(own_ephemeral.data(), secret.data());

  protocol::Msg offer;
  offer.type = "e2e_key";
  offer.pubkey = base64::encode(own_ephemeral);
  offer.signature = base64::encode(identity->sign(transcript(role, ticket, own_ephemeral)));
  if (auto sent = co_await stream.write_msg(offer); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("enviando clave efímera"));
  }

  auto answer = co_await stream.read_msg();
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()).context("esperando clave efímera"));
  }
  if (answer->type != "e2e_key") {
    if (answer->message) {
      co_return fail(fill("el otro equipo no completó la conexión: {}", *answer->message),
                     ErrorKind::Protocol);
    }
    co_return fail(fill("se esperaba el intercambio de claves, llegó {}", answer->type),
                   ErrorKind::Protocol);
  }
  if (!answer->pubkey)
    co_return fail("el intercambio llegó sin clave efímera", ErrorKind::Protocol);
  auto peer_ephemeral = decode_key(*answer->pubkey, kPeerEphemeralLabel);
  if (!peer_ephemeral) co_return std::unexpected(peer_ephemeral.error());
  if (!answer->signature) co_return fail("el intercambio llegó sin firma", ErrorKind::Protocol);
  auto signature = base64::decode(without_padding(*answer->signature));
  if (!signature) co_return fail("la firma no está en base64", ErrorKind::InvalidData);
  if (signature->size() != 64) {
    co_return fail(fill("la firma debe medir 64 bytes, mide {}", signature->size()),
                   ErrorKind::InvalidData);
  }
  const auto peer_transcript = transcript(other_role(role), ticket, *peer_ephemeral);
  if (crypto_sign_verify_detached(signature->data(), peer_transcript.data(), peer_transcript.size(),
                                  peer_identity->data()) != 0) {
    co_return fail("la firma del otro equipo no cuadra: podría haber alguien en medio",
                   ErrorKind::Denied);
  }

  // A peer key of small order forces an all-zero result that anyone could compute; libsodium
  // refuses it, and so do we rather than derive keys from it.
  SecretKey shared;
  if (crypto_scalarmult(shared.data(), secret.data(), peer_ephemeral->data()) != 0) {
    co_return fail("la clave efímera del otro equipo no sirve para acordar el cifrado",
                   ErrorKind::InvalidData);
  }
  secret.wipe();
  const bool caller = role == Role::Caller;
  auto keys = derive_keys(shared.bytes(), caller ? own_ephemeral : *peer_ephemeral,
                          caller ? *peer_ephemeral : own_ephemeral, binding);
  SecretKey send_key = std::move(caller ? keys.caller_to_callee : keys.callee_to_caller);
  SecretKey receive_key = std::move(caller ? keys.callee_to_caller : keys.caller_to_callee);

  const PublicKey& own_identity = identity->public_key();
  const SessionDigest digest =
      caller ? session_digest(ticket, own_identity, *peer_identity, own_ephemeral, *peer_ephemeral)
             : session_digest(ticket, *peer_identity, own_identity, *peer_ephemeral, own_ephemeral);

  auto executor = co_await asio::this_coro::executor;
  auto halves = std::move(stream).into_halves();
  co_return SecureChannel(
      SecureReader(std::move(halves.reader), std::move(receive_key)),
      SecureWriter(std::move(halves.writer), std::move(send_key), std::move(executor)), digest);
}

}  // namespace kalondra::secure
