#pragma once
// CPace, the balanced password-authenticated key exchange of the CFRG, in its cipher suite
// CPACE-RISTR255-SHA512 (group ristretto255, hash SHA-512) and its initiator-responder setting.
// Pure and deterministic apart from the one random scalar a party draws, and free of any
// transport: a party sends share() and its associated data, receives the peer's, and finish()
// gives both ends the same 64-byte intermediate session key (ISK) exactly when both started from
// the same password, channel identifier and session id and saw the same two messages. A wrong
// password is not an error here: the two ISKs simply differ, which the optional confirmation
// tags (or the first record sealed under a key derived from ISK) reveal.
//
// Contract of a party:
//   start()  computes the generator from the password, draws its scalar and its share, and
//            forgets the password and the generator;
//   finish() takes the peer's share and associated data once; it refuses a share that does not
//            decode or that is the neutral element, and afterwards the scalar is gone, so a
//            second call fails. The initiator is the party whose message comes first in the
//            transcript; both ends must agree on who that is.
// The ISK is meant to go through a key derivation function before it keys anything. All
// secrets (scalar, generator, the shared point K, ISK, MAC key) live in SecretBytes, which are
// wiped when they go away; K never leaves this module except through scalar_mult_vfy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalondra::secure::cpace {

// Domain-separation identifier of the group.
inline constexpr std::string_view kDsi = "CPaceRistretto255";
// Input block size of SHA-512, the s_in_bytes of the generator string's padding.
inline constexpr std::size_t kHashBlockSize = 128;
inline constexpr std::size_t kElementSize = 32;  // an encoded group element, a share
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kIskSize = 64;
inline constexpr std::size_t kMacTagSize = 64;

// N bytes of secret material overwritten with zeros when the holder goes away. Moving leaves
// zeros behind, so only one copy is ever live.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  static constexpr std::size_t size() { return N; }
  void wipe();

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Element = std::array<std::uint8_t, kElementSize>;  // public encoding of a group element
using MacTag = std::array<std::uint8_t, kMacTagSize>;
using Scalar = SecretBytes<kScalarSize>;  // little-endian
// Public encoding of the generator, secret all the same: it is a function of the password.
using Generator = SecretBytes<kElementSize>;
using SharedPoint = SecretBytes<kElementSize>;  // K
using Isk = SecretBytes<kIskSize>;
using MacKey = SecretBytes<64>;

enum class Role { Initiator, Responder };

// --- Encodings -----------------------------------------------------------------------------

// `data` preceded by its length in LEB128 (7 bits a byte, least significant first).
std::vector<std::uint8_t> prepend_len(std::span<const std::uint8_t> data);
// prepend_len of each part, concatenated.
std::vector<std::uint8_t> lv_cat(std::initializer_list<std::span<const std::uint8_t>> parts);
// lv_cat(dsi, prs, zero padding, ci, sid); the padding makes the first three fields fill at
// least one hash block of `s_in_bytes`, so a short password's length is not seen in timing.
std::vector<std::uint8_t> generator_string(std::span<const std::uint8_t> dsi,
                                           std::span<const std::uint8_t> prs,
                                           std::span<const std::uint8_t> ci,
                                           std::span<const std::uint8_t> sid,
                                           std::size_t s_in_bytes = kHashBlockSize);
// lv_cat(Ya, ADa) || lv_cat(Yb, ADb): the initiator's message first.
std::vector<std::uint8_t> transcript_ir(std::span<const std::uint8_t> ya,
                                        std::span<const std::uint8_t> ada,
                                        std::span<const std::uint8_t> yb,
                                        std::span<const std::uint8_t> adb);

// --- Group operations ----------------------------------------------------------------------

// SHA-512 of the generator string (DSI, padding to 128 bytes), mapped to the group.
Generator calculate_generator(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                              std::span<const std::uint8_t> sid);
// Uniform in [1, group order - 1].
Scalar sample_scalar();
// y * g, encoded. Fails with "el escalar es nulo" when y is 0 modulo the group order.
Result<Element> scalar_mult(const Scalar& y, std::span<const std::uint8_t, kElementSize> g);
// y * X for a received X. Fails with ErrorKind::InvalidData when X is no valid encoding
// ("el valor público del otro extremo no es un elemento del grupo") or when the product is
// the neutral element ("el valor público del otro extremo es el elemento neutro"): the
// neutral element G.I is never returned.
Result<SharedPoint> scalar_mult_vfy(const Scalar& y, std::span<const std::uint8_t> x);

// --- Key derivation and confirmation -------------------------------------------------------

// SHA-512(lv_cat(DSI || "_ISK", sid, K) || transcript).
Isk derive_isk(std::span<const std::uint8_t> sid, const SharedPoint& k,
               std::span<const std::uint8_t> transcript);
// SHA-512("CPaceSidOutput" || transcript): a public session id both ends share, for runs that
// had no sid to start with.
std::array<std::uint8_t, 64> sid_output(std::span<const std::uint8_t> transcript);
// Explicit key confirmation: mac_key = SHA-512("CPaceMac" || sid || ISK), and each party's tag
// is HMAC-SHA-512(mac_key, lv_cat(Y, AD)) over the message that party sent.
MacKey mac_key(std::span<const std::uint8_t> sid, const Isk& isk);
MacTag confirmation_tag(const MacKey& key, std::span<const std::uint8_t> share,
                        std::span<const std::uint8_t> ad);

// --- One party -----------------------------------------------------------------------------

// What both parties must agree on, except `ad`, which is this party's own associated data
// (sent in clear beside the share). All may be empty but the password.
struct Inputs {
  std::span<const std::uint8_t> prs{};  // password-related string
  std::span<const std::uint8_t> ci{};   // channel identifier, never sent
  std::span<const std::uint8_t> sid{};  // session id, public
  std::span<const std::uint8_t> ad{};
};

// The result of a finished run.
struct Outcome {
  Isk isk;
  MacTag own_tag;   // to send to the peer
  MacTag peer_tag;  // what the peer must send back

  // Constant-time comparison of the tag the peer sent with peer_tag. Fails with
  // "la confirmación de la clave no coincide" (ErrorKind::Denied): the passwords, channel
  // identifiers or session ids differ, or a message was changed on the way.
  Result<> check_peer_tag(std::span<const std::uint8_t> received) const;
};

class Party {
 public:
  // With a fresh random scalar.
  static Result<Party> start(Role role, const Inputs& inputs);
  // With the given scalar, for known-answer tests. Fails when it is 0 modulo the group order.
  static Result<Party> start(Role role, const Inputs& inputs,
                             std::span<const std::uint8_t, kScalarSize> scalar);

  Party(Party&&) noexcept = default;
  Party& operator=(Party&&) noexcept = default;

  Role role() const { return role_; }
  // This party's message: the share and its associated data.
  const Element& share() const { return share_; }
  std::span<const std::uint8_t> ad() const { return ad_; }

  // From the peer's message. Fails like scalar_mult_vfy, or with "el valor público del otro
  // extremo debe medir 32 bytes, mide {n}" (InvalidData), or with "el intercambio de claves
  // por contraseña ya terminó" (Protocol) on a second call, whatever the first one gave.
  Result<Outcome> finish(std::span<const std::uint8_t> peer_share,
                         std::span<const std::uint8_t> peer_ad);

 private:
  Party(Role role, Scalar scalar, const Element& share, const Inputs& inputs);
  static Result<Party> start_with(Role role, const Inputs& inputs, Scalar scalar);

  Role role_;
  Scalar scalar_;
  bool finished_ = false;
  Element share_;
  std::vector<std::uint8_t> sid_;
  std::vector<std::uint8_t> ad_;
};

}  // namespace kalondra::secure::cpace
