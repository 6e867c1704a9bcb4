#pragma once
// When the injector's refusals reach the console. While its cause lasts, a refusal comes back
// with every event (each pointer move while a window with more rights is in front, or while the
// lock screen has the input): one line says so, and the next only once an event went through in
// between, or when the refusal reads otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kalondra::input {

// The input the system took does not reach the window in front (Windows' UIPI).
inline constexpr const char* kHigherRightsWindow =
    "Windows no entrega la entrada a la ventana activa: es de un programa con más permisos que "
    "este (ejecute kalondra como administrador para controlarla)";
// The system took no input: the secure desktop has it.
inline constexpr const char* kSecureDesktop =
    "Windows no admite entrada remota en el escritorio seguro (pantalla de bloqueo, inicio de "
    "sesión o confirmación de permisos)";

class RefusalNotice {
 public:
  // After one event: `refusal` is why it did not arrive, nothing when it did. Gives the line to
  // write ("no se pudo aplicar la entrada: {:#}", no line end), or nothing.
  std::optional<std::string> after(const std::optional<Error>& refusal);

 private:
  std::optional<std::string> said_;  // the refusal last written, while none went through since
};

// Whether Windows keeps injected input from the window in front: its process runs at a higher
// integrity level (0x2000 medium, 0x3000 high, 0x4000 system) than this one. A level that could
// not be read is one whose process this one may not even query, so one with more rights, unless
// this one runs as the system; with our own level unknown nothing is claimed.
bool foreground_outranks(std::optional<std::uint32_t> foreground, std::optional<std::uint32_t> own);

}  // namespace kalondra::input
