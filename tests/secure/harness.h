#pragma once
// Small helpers shared by the secure and access suites: run coroutines to completion on one
// io_context, hex, and a pair of channels joined over an in-memory pipe with known keys.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/msg_stream.h"
#include "secure/channel.h"
#include "support/memory_pipe.h"

namespace kalondra::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// Runs `make()` (a coroutine factory) to completion and returns its result.
template <class F>
auto run_task(boost::asio::io_context& io, F make) {
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

inline secure::SecretKey key_filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> k;
  k.fill(value);
  return secure::SecretKey(k);
}

// Two channels over one in-memory pipe: a's send key is b's receive key and the reverse.
struct ChannelPair {
  secure::SecureChannel a;
  secure::SecureChannel b;
  ByteStreamPtr raw_a;  // the bytes under a, for tampering and early ends
  ByteStreamPtr raw_b;
};

// Each end may see its own session digest, as the two ends of a handshake with someone in the
// middle do.
inline ChannelPair channel_pair(boost::asio::io_context& io, std::size_t capacity = 64 * 1024,
                                secure::SessionDigest digest_a = {},
                                secure::SessionDigest digest_b = {}) {
  auto [x, y] = memory_pipe(io.get_executor(), capacity);
  secure::SecureChannel a(secure::SecureReader(protocol::BufferedReader(x), key_filled(2)),
                          secure::SecureWriter(x, key_filled(1), io.get_executor()), digest_a);
  secure::SecureChannel b(secure::SecureReader(protocol::BufferedReader(y), key_filled(1)),
                          secure::SecureWriter(y, key_filled(2), io.get_executor()), digest_b);
  return ChannelPair{std::move(a), std::move(b), x, y};
}

}  // namespace kalondra::testing
