// What starting a session costs in CPU, both ends together: the handshake's own work (two
// ephemeral keys, two signatures and their checks, two X25519 results, the key schedule and the
// session digest), and the password-bound exchange that our own ends run after it (two CPace
// parties: generator, share, shared point, ISK and confirmation tags, then the key mixing).
// The round trips are not here: the exchange adds half a round trip to the password check.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string_view>

#include "identity/identity.h"
#include "platform/platform.h"
#include "secure/cpace.h"
#include "secure/crypto.h"

namespace {

using namespace kalondra;
using namespace kalondra::secure;

identity::DeviceIdentity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return identity::DeviceIdentity::from_seed(seed);
}

struct Ephemeral {
  SecretKey secret;
  PublicKey public_key;
};

Ephemeral ephemeral() {
  Ephemeral e;
  platform::fill_random(std::span<std::uint8_t, 32>(e.secret.data(), 32));
  crypto_scalarmult_base(e.public_key.data(), e.secret.data());
  return e;
}

void BM_HandshakeBothEnds(benchmark::State& state) {
  platform::ensure_sodium();
  const auto caller = identity_of(1);
  const auto callee = identity_of(2);
  const std::string_view ticket = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    auto a = ephemeral();
    auto b = ephemeral();
    const auto sig_a = caller.sign(transcript(Role::Caller, ticket, a.public_key));
    const auto sig_b = callee.sign(transcript(Role::Callee, ticket, b.public_key));
    const auto seen_a = transcript(Role::Caller, ticket, a.public_key);
    const auto seen_b = transcript(Role::Callee, ticket, b.public_key);
    if (crypto_sign_verify_detached(sig_a.data(), seen_a.data(), seen_a.size(),
                                    caller.public_key().data()) != 0 ||
        crypto_sign_verify_detached(sig_b.data(), seen_b.data(), seen_b.size(),
                                    callee.public_key().data()) != 0) {
      state.SkipWithError("signature");
    }
    SecretKey shared_a, shared_b;
    if (crypto_scalarmult(shared_a.data(), a.secret.data(), b.public_key.data()) != 0 ||
        crypto_scalarmult(shared_b.data(), b.secret.data(), a.public_key.data()) != 0) {
      state.SkipWithError("x25519");
    }
    auto keys_a = derive_keys(shared_a.bytes(), a.public_key, b.public_key);
    auto keys_b = derive_keys(shared_b.bytes(), a.public_key, b.public_key);
    auto digest_a = session_digest(ticket, caller.public_key(), callee.public_key(), a.public_key,
                                   b.public_key);
    auto digest_b = session_digest(ticket, caller.public_key(), callee.public_key(), a.public_key,
                                   b.public_key);
    benchmark::DoNotOptimize(keys_a.caller_to_callee.data());
    benchmark::DoNotOptimize(keys_b.callee_to_caller.data());
    benchmark::DoNotOptimize(digest_a.data());
    benchmark::DoNotOptimize(digest_b.data());
  }
}
BENCHMARK(BM_HandshakeBothEnds)->Unit(benchmark::kMicrosecond);

// The six digits that one end reads from a session, stretched so that trying digests until two
// sessions read alike is slow.
void BM_VerificationCode(benchmark::State& state) {
  platform::ensure_sodium();
  SessionDigest digest;
  digest.fill(0x44);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verification_code(digest));
    digest[0]++;
  }
}
BENCHMARK(BM_VerificationCode)->Unit(benchmark::kMillisecond);

void BM_PasswordBoundExchangeBothEnds(benchmark::State& state) {
  platform::ensure_sodium();
  const std::string_view password = "K7M2QX";
  const auto prs =
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  const auto ci = std::span(reinterpret_cast<const std::uint8_t*>(kProtocolLabel.data()),
                            kProtocolLabel.size());
  SessionDigest sid;
  sid.fill(0x33);
  const std::string_view caller_ad = role_label(Role::Caller);
  const std::string_view callee_ad = role_label(Role::Callee);
  const auto ad = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (auto _ : state) {
    auto viewer = cpace::Party::start(cpace::Role::Initiator, {prs, ci, sid, ad(caller_ad)});
    auto host = cpace::Party::start(cpace::Role::Responder, {prs, ci, sid, ad(callee_ad)});
    if (!viewer || !host) {
      state.SkipWithError("start");
      break;
    }
    auto at_viewer = viewer->finish(host->share(), ad(callee_ad));
    auto at_host = host->finish(viewer->share(), ad(caller_ad));
    if (!at_viewer || !at_host || !at_host->check_peer_tag(at_viewer->own_tag) ||
        !at_viewer->check_peer_tag(at_host->own_tag)) {
      state.SkipWithError("exchange");
      break;
    }
    const SecretKey key;
    auto mixed_a = mix_key(key, at_viewer->isk.bytes());
    auto mixed_b = mix_key(key, at_host->isk.bytes());
    benchmark::DoNotOptimize(mixed_a.data());
    benchmark::DoNotOptimize(mixed_b.data());
  }
}
BENCHMARK(BM_PasswordBoundExchangeBothEnds)->Unit(benchmark::kMicrosecond);

}  // namespace
