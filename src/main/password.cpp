#include "main/password.h"

#include <vector>

#include "base/fill.h"
#include "platform/platform.h"
#include "window/password_form.h"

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

namespace {

// "a", "a y b", "a, b y c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " y " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string password_console_warning(std::string_view password) {
  const window::PasswordObstacles found = window::password_form_obstacles(password);
  if (!found.any()) return {};
  const std::string second =
      "      desde la ventana de otro equipo no se podrá entrar: usa solo mayúsculas y cifras, o "
      "da la contraseña con --password al conectar\n";
  if (found.empty) {
    return "AVISO: la contraseña está vacía, y el formulario de la ventana no envía una "
           "contraseña vacía\n" +
           second;
  }
  std::vector<std::string> what;
  if (found.lower_case) what.push_back("minúsculas");
  if (found.other_case) what.push_back("letras que el formulario escribe de otra forma");
  if (found.blanks) what.push_back("espacios");
  if (found.controls) what.push_back("caracteres de control");
  if (found.too_long) what.push_back("más de 16 caracteres");
  const char* const first =
      "AVISO: la contraseña tiene {}, y el formulario de la ventana no deja escribirla así\n";
  return fill(first, listed(what)) + second;
}

std::string password_window_warning(std::string_view password) {
  if (!window::password_form_obstacles(password).any()) return {};
  return "La ventana no deja escribir esta contraseña";
}

}  // namespace kalondra::main
