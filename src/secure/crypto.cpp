#include "secure/crypto.h"

#include <cstdio>

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/fill.h"
#include "platform/platform.h"

namespace kalondra::secure {

std::string_view role_label(Role role) { return role == Role::Caller ? "caller" : "callee"; }

Role other_role(Role role) { return role == Role::Caller ? Role::Callee : Role::Caller; }

SecretKey::SecretKey() { bytes_.fill(0); }

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<PublicKey> decode_key(std::string_view text, std::string_view label) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = base64::decode(text);
  if (!bytes) return fail(fill("{} no está en base64", label), ErrorKind::InvalidData);
  if (bytes->size() != 32) {
    return fail(fill("{} debe medir 32 bytes, mide {}", label, bytes->size()),
                ErrorKind::InvalidData);
  }
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::vector<std::uint8_t> transcript(Role role, std::string_view ticket,
                                     std::span<const std::uint8_t, 32> ephemeral_public) {
  std::vector<std::uint8_t> out;
  out.reserve(ticket.size() + 56);
  auto append = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  append(kProtocolLabel);
  append("|");
  append(role_label(role));
  append("|");
  append(ticket);
  append("|");
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  return out;
}

namespace {

// HMAC-SHA-256 keyed with `key` over the concatenation of `parts`.
void hmac_sha256(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, 32> out) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (auto part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
}

}  // namespace

std::array<std::uint8_t, 32> hkdf_extract(std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> ikm) {
  std::array<std::uint8_t, 32> prk;
  hmac_sha256(salt, {ikm}, prk);
  return prk;
}

void hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 32> block{};
  std::size_t produced = 0;
  for (std::uint8_t i = 1; produced < out.size(); ++i) {
    const std::uint8_t counter[1] = {i};
    const std::span<const std::uint8_t> previous(block.data(), i == 1 ? 0 : block.size());
    hmac_sha256(prk, {previous, info, counter}, block);
    const std::size_t n = std::min(block.size(), out.size() - produced);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(produced));
    produced += n;
  }
  sodium_memzero(block.data(), block.size());
}

DirectionKeys derive_keys(std::span<const std::uint8_t, 32> shared_secret,
                          std::span<const std::uint8_t, 32> caller_public,
                          std::span<const std::uint8_t, 32> callee_public,
                          std::string_view binding) {
  platform::ensure_sodium();
  std::array<std::uint8_t, 64> salt;
  std::copy(caller_public.begin(), caller_public.end(), salt.begin());
  std::copy(callee_public.begin(), callee_public.end(), salt.begin() + 32);
  auto prk = hkdf_extract(salt, shared_secret);
  std::array<std::uint8_t, 64> okm;
  std::string info(kProtocolLabel);
  if (!binding.empty()) {
    info += '|';
    info += binding;
  }
  hkdf_expand(prk, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, okm);
  DirectionKeys keys{SecretKey(std::span<const std::uint8_t, 32>(okm.data(), 32)),
                     SecretKey(std::span<const std::uint8_t, 32>(okm.data() + 32, 32))};
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(okm.data(), okm.size());
  return keys;
}

namespace {

void hash_with_length(crypto_hash_sha512_state& state, std::span<const std::uint8_t> bytes) {
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto_hash_sha512_update(&state, length, sizeof length);
  crypto_hash_sha512_update(&state, bytes.data(), bytes.size());
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kDigestLabel = "kalondra/e2e/v0/sesion";
constexpr std::string_view kCodeLabel = "kalondra/e2e/v0/codigo";
// Argon2id's cost for the verification code: about 25 ms and 16 MiB on a current processor.
constexpr unsigned long long kCodeStretchOps = 3;
constexpr std::size_t kCodeStretchMemory = 16u << 20;
constexpr std::string_view kMixLabel = "kalondra/e2e/v0/clave-por-contrasena";

}  // namespace

SessionDigest session_digest(std::string_view ticket,
                             std::span<const std::uint8_t, 32> caller_identity,
                             std::span<const std::uint8_t, 32> callee_identity,
                             std::span<const std::uint8_t, 32> caller_ephemeral,
                             std::span<const std::uint8_t, 32> callee_ephemeral) {
  platform::ensure_sodium();
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  hash_with_length(state, text_bytes(kDigestLabel));
  hash_with_length(state, text_bytes(ticket));
  hash_with_length(state, caller_identity);
  hash_with_length(state, callee_identity);
  hash_with_length(state, caller_ephemeral);
  hash_with_length(state, callee_ephemeral);
  SessionDigest digest;
  crypto_hash_sha512_final(&state, digest.data());
  return digest;
}

std::string verification_code(const SessionDigest& digest) {
  platform::ensure_sodium();
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  hash_with_length(state, text_bytes(kCodeLabel));
  hash_with_length(state, digest);
  std::array<std::uint8_t, 64> hash;
  crypto_hash_sha512_final(&state, hash.data());
  // Stretched: whoever sits in the middle picks its ephemeral keys and the tickets after seeing
  // the honest ends' keys, and could try one digest after another until both halves of its
  // session read the same six digits. Argon2id makes each try cost what it costs us once.
  std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  std::copy_n(kCodeLabel.begin(), std::min(salt.size(), kCodeLabel.size()), salt.begin());
  std::array<std::uint8_t, 16> stretched{};
  if (crypto_pwhash(stretched.data(), stretched.size(), reinterpret_cast<const char*>(hash.data()),
                    hash.size(), salt.data(), kCodeStretchOps, kCodeStretchMemory,
                    crypto_pwhash_ALG_ARGON2ID13) == 0) {
    std::copy(stretched.begin(), stretched.end(), hash.begin());
  }  // out of memory: the plain hash, which only grinding would beat
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | hash[i];
  const unsigned code = static_cast<unsigned>(number % 1'000'000);
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", code / 1000, code % 1000);
  return text;
}

SecretKey mix_key(const SecretKey& key, std::span<const std::uint8_t> exchange_output) {
  auto prk = hkdf_extract(exchange_output, key.bytes());
  std::array<std::uint8_t, kKeySize> mixed;
  hkdf_expand(prk, text_bytes(kMixLabel), mixed);
  SecretKey result{std::span<const std::uint8_t, kKeySize>(mixed)};
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(mixed.data(), mixed.size());
  return result;
}

Nonce record_nonce(std::uint64_t counter) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  }
  return nonce;
}

Result<std::vector<std::uint8_t>> seal_record(const SecretKey& key, std::uint64_t counter,
                                              std::span<const std::uint8_t> plaintext) {
  // Checked before the buffer is allocated: an oversized record is never built or written.
  const std::size_t body = plaintext.size() + kTagSize;
  if (body > kMaxRecordBody) {
    return fail(fill("registro de {} bytes, por encima del máximo", body), ErrorKind::InvalidData);
  }
  std::vector<std::uint8_t> record(kLengthSize + body);
  std::copy(plaintext.begin(), plaintext.end(), record.begin() + kLengthSize);
  if (auto sealed = seal_record_in_place(key, counter, record); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return record;
}

Result<> seal_record_in_place(const SecretKey& key, std::uint64_t counter,
                              std::span<std::uint8_t> record) {
  platform::ensure_sodium();
  if (record.size() < kLengthSize + kTagSize) {
    return fail("registro sin sitio para la longitud y la etiqueta", ErrorKind::InvalidData);
  }
  const std::size_t body = record.size() - kLengthSize;
  if (body > kMaxRecordBody) {
    return fail(fill("registro de {} bytes, por encima del máximo", body), ErrorKind::InvalidData);
  }
  const std::size_t text = body - kTagSize;
  std::uint8_t* const plain = record.data() + kLengthSize;
  const Nonce nonce = record_nonce(counter);
  // Detached form so the ciphertext can overwrite the plaintext where it stands.
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(plain, plain + text, nullptr, plain, text,
                                                         nullptr, 0, nullptr, nonce.data(),
                                                         key.data()) != 0) {
    return fail("no se pudo cifrar el registro");
  }
  record[0] = static_cast<std::uint8_t>(body >> 24);
  record[1] = static_cast<std::uint8_t>(body >> 16);
  record[2] = static_cast<std::uint8_t>(body >> 8);
  record[3] = static_cast<std::uint8_t>(body);
  return {};
}

Result<std::uint32_t> record_body_length(std::span<const std::uint8_t, kLengthSize> field) {
  const std::uint32_t n = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                          (std::uint32_t{field[2]} << 8) | std::uint32_t{field[3]};
  if (n < kTagSize || n > kMaxRecordBody) {
    return fail(fill("longitud de registro fuera de rango: {}", n), ErrorKind::InvalidData);
  }
  return n;
}

Result<std::size_t> open_record_in_place(const SecretKey& key, std::uint64_t counter,
                                         std::span<std::uint8_t> body) {
  platform::ensure_sodium();
  if (body.size() < kTagSize) return fail("registro corrupto o manipulado", ErrorKind::InvalidData);
  const Nonce nonce = record_nonce(counter);
  const std::size_t text = body.size() - kTagSize;
  // Detached form so the plaintext can overwrite the ciphertext where it stands.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(body.data(), nullptr, body.data(), text,
                                                         body.data() + text, nullptr, 0,
                                                         nonce.data(), key.data()) != 0) {
    return fail("registro corrupto o manipulado", ErrorKind::InvalidData);
  }
  return text;
}

}  // namespace kalondra::secure
