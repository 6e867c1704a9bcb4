#pragma once
// Bytes that look random but come back the same for the same seed: transfers in the tests
// compare what arrived against them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalondra::testing {

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

}  // namespace kalondra::testing
