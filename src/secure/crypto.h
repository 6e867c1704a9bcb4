#pragma once
// The pure cryptographic pieces of the end-to-end layer, free of any stream: the key decoder,
// the transcript an end signs, the key schedule that turns one X25519 result into the two
// direction keys, the record nonce, and sealing and opening one record. Everything here is
// deterministic, so known-answer vectors exercise it directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalondra::secure {

// The viewer calls, the host is called.
enum class Role { Caller, Callee };

// "caller" or "callee", as it appears in the transcript.
std::string_view role_label(Role role);
Role other_role(Role role);

inline constexpr std::string_view kProtocolLabel = "kalondra/e2e/v0";

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kLengthSize = 4;
// Largest N of a record: the bytes after the length field, tag included.
inline constexpr std::uint32_t kMaxRecordBody = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPlaintext = kMaxRecordBody - kTagSize;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// 32 bytes of key material that are overwritten with zeros when the holder goes away. Moving
// leaves zeros behind, so only one copy of a key is ever live.
class SecretKey {
 public:
  SecretKey();
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }
  void wipe();

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// Base64 of a 32-byte key as the rendezvous server or a peer sends it: trailing "=" removed,
// then strict unpadded base64. Fails with "{label} no está en base64" or
// "{label} debe medir 32 bytes, mide {n}".
Result<PublicKey> decode_key(std::string_view text, std::string_view label);

// The bytes an end signs: label | role | ticket | ephemeral public key (ticket length + 56).
std::vector<std::uint8_t> transcript(Role role, std::string_view ticket,
                                     std::span<const std::uint8_t, 32> ephemeral_public);

struct DirectionKeys {
  SecretKey caller_to_callee;
  SecretKey callee_to_caller;
};

// HKDF-SHA-256 (RFC 5869) on HMAC-SHA-256.
std::array<std::uint8_t, 32> hkdf_extract(std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> ikm);
// `out` may be at most 255 * 32 bytes.
void hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);

// From the X25519 result and both ephemeral public keys (caller's first in the salt). The HKDF
// info is the protocol label alone, or, with a non-empty `binding` (the feature lists both ends
// agreed on, see features/features.h), the label, "|" and the binding.
DirectionKeys derive_keys(std::span<const std::uint8_t, 32> shared_secret,
                          std::span<const std::uint8_t, 32> caller_public,
                          std::span<const std::uint8_t, 32> callee_public,
                          std::string_view binding = {});

// What both ends of one handshake see alike, in public: the ticket, both identity keys and both
// ephemeral keys (the caller's first in each pair), each with its length in front, hashed with
// SHA-512. It names one session: a man in the middle runs two handshakes with different keys,
// so each end computes a different digest.
using SessionDigest = std::array<std::uint8_t, 64>;
SessionDigest session_digest(std::string_view ticket,
                             std::span<const std::uint8_t, 32> caller_identity,
                             std::span<const std::uint8_t, 32> callee_identity,
                             std::span<const std::uint8_t, 32> caller_ephemeral,
                             std::span<const std::uint8_t, 32> callee_ephemeral);

// Six digits in two groups of three ("048 213"), read from the digest: what the two users read
// to each other to know that nobody sits between their devices. Stretched with Argon2id (some
// 25 ms and 16 MiB), so that matching the codes of two sessions by trying keys and tickets
// costs a million times that.
std::string verification_code(const SessionDigest& digest);

// A direction key after a password-bound exchange: HKDF-SHA-256 with the exchange's output as
// the salt and the old key as the input, so the new key needs both the handshake and the
// password.
SecretKey mix_key(const SecretKey& key, std::span<const std::uint8_t> exchange_output);

// 4 zero bytes, then the counter big-endian.
Nonce record_nonce(std::uint64_t counter);

// The whole record as it goes on the stream: 4-byte big-endian N, ciphertext, tag. One buffer.
// Fails with "registro de {N} bytes, por encima del máximo" when N would exceed the limit.
Result<std::vector<std::uint8_t>> seal_record(const SecretKey& key, std::uint64_t counter,
                                              std::span<const std::uint8_t> plaintext);

// The same record sealed where its plaintext stands: `record` holds kLengthSize bytes of room,
// the plaintext, then kTagSize bytes of room. The length field and the tag are written into the
// room and the plaintext is encrypted in place, so a large plaintext is never copied. Fails like
// seal_record (nothing is then changed), or when `record` is shorter than the room alone.
Result<> seal_record_in_place(const SecretKey& key, std::uint64_t counter,
                              std::span<std::uint8_t> record);

// N from the 4-byte length field; fails with "longitud de registro fuera de rango: {N}".
Result<std::uint32_t> record_body_length(std::span<const std::uint8_t, kLengthSize> field);

// Opens the N bytes after the length field in place; returns the plaintext length (N - 16).
// Fails with "registro corrupto o manipulado".
Result<std::size_t> open_record_in_place(const SecretKey& key, std::uint64_t counter,
                                         std::span<std::uint8_t> body);

}  // namespace kalondra::secure
