// Sealing and opening one record of a typical JPEG frame, through the record layer and with
// libsodium called directly on the same sizes, in the same run. The record layer adds the
// length prefix, the nonce from the counter and, unless it seals in place, one allocation and
// copy per sealed record.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "platform/platform.h"
#include "secure/crypto.h"

namespace {

using namespace kalondra::secure;

constexpr std::size_t kRecordSize = 375 * 1024;

SecretKey bench_key() {
  std::array<std::uint8_t, 32> k;
  k.fill(0x5C);
  return SecretKey(k);
}

void BM_RecordLayerSealOpen(benchmark::State& state) {
  kalondra::platform::ensure_sodium();
  const auto key = bench_key();
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0xA7);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto record = seal_record(key, counter, plain);
    auto body = std::span(*record).subspan(kLengthSize);
    auto opened = open_record_in_place(key, counter, body);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(record->data());
    ++counter;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawLibsodiumSealOpen(benchmark::State& state) {
  kalondra::platform::ensure_sodium();
  const auto key = bench_key();
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0xA7);
  std::vector<std::uint8_t> sealed(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<std::uint8_t>(counter);
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            sealed.data(), nullptr, sealed.data(), plain.size(), sealed.data() + plain.size(),
            nullptr, 0, nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(sealed.data());
    ++counter;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// As the host sends frames: the plaintext already sits between the room for the length and the
// tag. Opening in place gives the plaintext back, so every turn seals the same bytes.
void BM_RecordLayerSealInPlaceOpen(benchmark::State& state) {
  kalondra::platform::ensure_sodium();
  const auto key = bench_key();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> record(kLengthSize + size + kTagSize, 0xA7);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!seal_record_in_place(key, counter, record)) state.SkipWithError("seal failed");
    auto opened = open_record_in_place(key, counter, std::span(record).subspan(kLengthSize));
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(record.data());
    ++counter;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RawLibsodiumSealOpen)->Arg(kRecordSize)->Arg(16 * 1024);
BENCHMARK(BM_RecordLayerSealOpen)->Arg(kRecordSize)->Arg(16 * 1024);
BENCHMARK(BM_RecordLayerSealInPlaceOpen)->Arg(kRecordSize)->Arg(16 * 1024);

}  // namespace
