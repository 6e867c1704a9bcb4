#pragma once
// The session password shown on a sharing device when --password is absent.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalondra::main {

// Digits 2 to 9 and capitals without I, L and O: nothing a reader can mistake for another.
inline constexpr std::string_view kPasswordAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

// Character i is the alphabet at bytes[i] mod 31.
std::string password_from_bytes(const std::array<std::uint8_t, 6>& bytes);

// Six bytes from the system's cryptographic random source.
std::string generate_password();

}  // namespace kalondra::main
