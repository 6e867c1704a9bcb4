#pragma once
// The end-to-end handshake on a fresh media stream. Each end sends one "e2e_key" line (its
// ephemeral X25519 key and an Ed25519 signature over a transcript naming its role and the
// ticket) before it reads the peer's, checks the peer's line against the identity key the
// rendezvous server announced, and derives one key per direction. The server relays every byte
// but can neither read nor alter what follows.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "identity/identity.h"
#include "protocol/msg_stream.h"
#include "secure/channel.h"
#include "secure/crypto.h"

namespace kalondra::secure {

// Fills the 32 random bytes of an ephemeral secret (before clamping).
using EphemeralSource = std::function<void(std::span<std::uint8_t, 32>)>;

// `peer_key` is the peer's identity key as the server sent it (base64, 32 bytes); `ticket` the
// server's ticket for this meeting, identical at both ends. Consumes the stream: on success it
// belongs to the channel, on failure it is dropped. `random` is for known-answer tests only;
// empty means the system's cryptographic random source. `binding` goes into the key schedule
// (see derive_keys): empty for the common handshake.
Task<Result<SecureChannel>> establish_secure_channel(
    protocol::MsgStream stream, std::shared_ptr<const identity::DeviceIdentity> identity,
    std::string peer_key, std::string ticket, Role role, EphemeralSource random = {},
    std::string binding = {});

}  // namespace kalondra::secure
