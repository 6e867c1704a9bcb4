#include "secure/cpace.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "base/fill.h"
#include "platform/platform.h"

namespace kalondra::secure::cpace {

template <std::size_t N>
SecretBytes<N>::SecretBytes(std::span<const std::uint8_t, N> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

template <std::size_t N>
SecretBytes<N>::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}

template <std::size_t N>
SecretBytes<N>& SecretBytes<N>::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

template <std::size_t N>
void SecretBytes<N>::wipe() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

template class SecretBytes<32>;
template class SecretBytes<64>;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// LEB128 of `n`: at most 10 bytes for a 64-bit length.
struct Leb128 {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;

  explicit Leb128(std::size_t n) {
    do {
      std::uint8_t b = n & 0x7f;
      n >>= 7;
      if (n != 0) b |= 0x80;
      bytes[size++] = b;
    } while (n != 0);
  }
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
}

void append_lv(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  append(out, Leb128(data.size()).span());
  append(out, data);
}

// One SHA-512 run whose state is wiped when it goes away (it has seen secrets).
class Sha512 {
 public:
  Sha512() { crypto_hash_sha512_init(&state_); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  ~Sha512() { sodium_memzero(&state_, sizeof state_); }

  Sha512& update(std::span<const std::uint8_t> data) {
    crypto_hash_sha512_update(&state_, data.data(), data.size());
    return *this;
  }
  Sha512& update_lv(std::span<const std::uint8_t> data) {
    return update(Leb128(data.size()).span()).update(data);
  }
  void finish_into(std::span<std::uint8_t, crypto_hash_sha512_BYTES> out) {
    crypto_hash_sha512_final(&state_, out.data());
  }

 private:
  crypto_hash_sha512_state state_;
};

}  // namespace

std::vector<std::uint8_t> prepend_len(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 2);
  append_lv(out, data);
  return out;
}

std::vector<std::uint8_t> lv_cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) append_lv(out, part);
  return out;
}

std::vector<std::uint8_t> generator_string(std::span<const std::uint8_t> dsi,
                                           std::span<const std::uint8_t> prs,
                                           std::span<const std::uint8_t> ci,
                                           std::span<const std::uint8_t> sid,
                                           std::size_t s_in_bytes) {
  const std::size_t used =
      Leb128(prs.size()).size + prs.size() + Leb128(dsi.size()).size + dsi.size() + 1;
  const std::vector<std::uint8_t> zpad(s_in_bytes > used ? s_in_bytes - used : 0, 0);
  return lv_cat({dsi, prs, zpad, ci, sid});
}

std::vector<std::uint8_t> transcript_ir(std::span<const std::uint8_t> ya,
                                        std::span<const std::uint8_t> ada,
                                        std::span<const std::uint8_t> yb,
                                        std::span<const std::uint8_t> adb) {
  return lv_cat({ya, ada, yb, adb});
}

Generator calculate_generator(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                              std::span<const std::uint8_t> sid) {
  platform::ensure_sodium();
  auto gen_str = generator_string(bytes_of(kDsi), prs, ci, sid);
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash;
  crypto_hash_sha512(hash.data(), gen_str.data(), gen_str.size());
  Generator g;
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  sodium_memzero(gen_str.data(), gen_str.size());
  sodium_memzero(hash.data(), hash.size());
  return g;
}

Scalar sample_scalar() {
  platform::ensure_sodium();
  Scalar y;
  crypto_core_ristretto255_scalar_random(y.data());
  return y;
}

Result<Element> scalar_mult(const Scalar& y, std::span<const std::uint8_t, kElementSize> g) {
  platform::ensure_sodium();
  Element out;
  // Fails only when the product is the neutral element: g is a generator, so y is 0.
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) {
    return fail("el escalar es nulo", ErrorKind::InvalidData);
  }
  return out;
}

Result<SharedPoint> scalar_mult_vfy(const Scalar& y, std::span<const std::uint8_t> x) {
  platform::ensure_sodium();
  if (x.size() != kElementSize || crypto_core_ristretto255_is_valid_point(x.data()) != 1) {
    return fail("el valor público del otro extremo no es un elemento del grupo",
                ErrorKind::InvalidData);
  }
  SharedPoint k;
  // libsodium refuses a product equal to the neutral element (and leaves zeros, its encoding).
  if (crypto_scalarmult_ristretto255(k.data(), y.data(), x.data()) != 0) {
    return fail("el valor público del otro extremo es el elemento neutro", ErrorKind::InvalidData);
  }
  return k;
}

Isk derive_isk(std::span<const std::uint8_t> sid, const SharedPoint& k,
               std::span<const std::uint8_t> transcript) {
  platform::ensure_sodium();
  std::array<std::uint8_t, 32> dsi_isk{};
  const std::string_view suffix = "_ISK";
  std::copy(kDsi.begin(), kDsi.end(), dsi_isk.begin());
  std::copy(suffix.begin(), suffix.end(), dsi_isk.begin() + kDsi.size());
  Isk isk;
  Sha512()
      .update_lv({dsi_isk.data(), kDsi.size() + suffix.size()})
      .update_lv(sid)
      .update_lv(k.bytes())
      .update(transcript)
      .finish_into(std::span<std::uint8_t, kIskSize>(isk.data(), kIskSize));
  return isk;
}

std::array<std::uint8_t, 64> sid_output(std::span<const std::uint8_t> transcript) {
  platform::ensure_sodium();
  std::array<std::uint8_t, 64> out;
  Sha512().update(bytes_of("CPaceSidOutput")).update(transcript).finish_into(out);
  return out;
}

MacKey mac_key(std::span<const std::uint8_t> sid, const Isk& isk) {
  platform::ensure_sodium();
  MacKey key;
  Sha512()
      .update(bytes_of("CPaceMac"))
      .update(sid)
      .update(isk.bytes())
      .finish_into(std::span<std::uint8_t, 64>(key.data(), 64));
  return key;
}

MacTag confirmation_tag(const MacKey& key, std::span<const std::uint8_t> share,
                        std::span<const std::uint8_t> ad) {
  platform::ensure_sodium();
  crypto_auth_hmacsha512_state state;
  crypto_auth_hmacsha512_init(&state, key.data(), key.size());
  const Leb128 share_len(share.size());
  const Leb128 ad_len(ad.size());
  crypto_auth_hmacsha512_update(&state, share_len.bytes.data(), share_len.size);
  crypto_auth_hmacsha512_update(&state, share.data(), share.size());
  crypto_auth_hmacsha512_update(&state, ad_len.bytes.data(), ad_len.size);
  crypto_auth_hmacsha512_update(&state, ad.data(), ad.size());
  MacTag tag;
  crypto_auth_hmacsha512_final(&state, tag.data());
  sodium_memzero(&state, sizeof state);
  return tag;
}

Result<> Outcome::check_peer_tag(std::span<const std::uint8_t> received) const {
  if (received.size() != peer_tag.size() ||
      sodium_memcmp(received.data(), peer_tag.data(), peer_tag.size()) != 0) {
    return fail("la confirmación de la clave no coincide", ErrorKind::Denied);
  }
  return {};
}

Party::Party(Role role, Scalar scalar, const Element& share, const Inputs& inputs)
    : role_(role),
      scalar_(std::move(scalar)),
      share_(share),
      sid_(inputs.sid.begin(), inputs.sid.end()),
      ad_(inputs.ad.begin(), inputs.ad.end()) {}

Result<Party> Party::start(Role role, const Inputs& inputs) {
  return start_with(role, inputs, sample_scalar());
}

Result<Party> Party::start(Role role, const Inputs& inputs,
                           std::span<const std::uint8_t, kScalarSize> scalar) {
  return start_with(role, inputs, Scalar(scalar));
}

Result<Party> Party::start_with(Role role, const Inputs& inputs, Scalar scalar) {
  const Generator g = calculate_generator(inputs.prs, inputs.ci, inputs.sid);
  auto share = scalar_mult(scalar, g.bytes());
  if (!share) return std::unexpected(std::move(share.error()));
  return Party(role, std::move(scalar), *share, inputs);
}

Result<Outcome> Party::finish(std::span<const std::uint8_t> peer_share,
                              std::span<const std::uint8_t> peer_ad) {
  if (finished_) {
    return fail("el intercambio de claves por contraseña ya terminó", ErrorKind::Protocol);
  }
  finished_ = true;
  // Whatever happens below, the scalar is used once only.
  const Scalar y = std::move(scalar_);
  if (peer_share.size() != kElementSize) {
    return fail(
        fill("el valor público del otro extremo debe medir 32 bytes, mide {}", peer_share.size()),
        ErrorKind::InvalidData);
  }
  auto k = scalar_mult_vfy(y, peer_share);
  if (!k) return std::unexpected(std::move(k.error()));

  const bool initiator = role_ == Role::Initiator;
  const auto transcript = initiator ? transcript_ir(share_, ad_, peer_share, peer_ad)
                                    : transcript_ir(peer_share, peer_ad, share_, ad_);
  Outcome out{derive_isk(sid_, *k, transcript), {}, {}};
  const MacKey key = mac_key(sid_, out.isk);
  out.own_tag = confirmation_tag(key, share_, ad_);
  out.peer_tag = confirmation_tag(key, peer_share, peer_ad);
  return out;
}

}  // namespace kalondra::secure::cpace
