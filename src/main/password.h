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

// A chosen password that the connect form of the window cannot type (lower-case letters, blanks,
// more than 16 characters, ...) can only be given from the command line. The console's warning,
// line feeds included, and the window's one line; both empty when the form can type it.
std::string password_console_warning(std::string_view password);
std::string password_window_warning(std::string_view password);

}  // namespace kalondra::main
