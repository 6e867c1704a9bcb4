/*
 * Draws six random bytes and maps each one to a password character.
 */
#include "main/password.h"

#include "platform/platform.h"

namespace kalondra::main {

std::string password_from_bytes(const std::array<std::uint8_t, 6>& bytes) {
  std::string out;
  // The remainder keeps the index inside the alphabet: byte 33 gives 2, hence '4'.
  for (std::uint8_t b : bytes) out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
  return out;
}

std::string generate_password() {
  std::array<std::uint8_t, 6> bytes{};
  platform::fill_random(bytes);
  return password_from_bytes(bytes);
}

}  // namespace kalondra::main
