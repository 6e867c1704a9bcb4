#pragma once
// Base64 as everything in the system writes it: the standard alphabet of RFC 4648 without "="
// padding. Decoding is strict: padding, symbols outside the alphabet, a single leftover symbol
// and non-zero unused bits are all refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalondra::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// nullopt when `text` is not canonical unpadded base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace kalondra::base64
