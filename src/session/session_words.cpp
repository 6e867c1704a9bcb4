#include "session/session_words.h"

#include <ctime>
#include <mutex>

#include "base/fill.h"

namespace kalondra::session {

namespace {

bool any_starts_with(const Error& error, std::string_view prefix) {
  for (const std::string& message : error.chain())
    if (message.starts_with(prefix)) return true;
  return false;
}

bool any_contains(const Error& error, std::string_view part) {
  for (const std::string& message : error.chain())
    if (message.find(part) != std::string::npos) return true;
  return false;
}

// What the connection layer says when the connection to the server has closed, from either end.
constexpr std::string_view kServerGone[] = {
    "cerró la conexión QUIC",         // the server closed it
    "el servidor cerró la conexión",  // the signalling stream ended
    "ya no conoce esta conexión",     // the server restarted
    "ya no escucha",                  // nothing listens on its port any more
    "la conexión QUIC se cerró",      // this end closed it, after losing the server
    "el servidor QUIC está cerrado",
};

}  // namespace

SessionEnd classify_end(const Error& error) {
  if (any_starts_with(error, "el otro equipo no puede compartir su pantalla")) {
    return SessionEnd::CannotShare;
  }
  // A host that does not prove the password the viewer proved is no wrong password but someone
  // who may be in the middle: that one stays an identity that does not hold, below.
  if (any_contains(error, "contraseña incorrecta") ||
      any_starts_with(error, "la confirmación de la clave no coincide")) {
    return SessionEnd::PasswordRefused;
  }
  if (error.root() == "el otro extremo no envió la contraseña a tiempo") {
    return SessionEnd::PasswordLate;
  }
  if (error.kind() == ErrorKind::Denied) {
    // A refusal of another kind than the password's is an identity that does not hold.
    if (any_starts_with(error, "el equipo rechazó la conexión")) return SessionEnd::Other;
    return SessionEnd::IdentityMismatch;
  }
  if (any_starts_with(error, "tiempo de inactividad agotado")) return SessionEnd::IdleTimeout;
  if (error.kind() == ErrorKind::Timeout) return SessionEnd::NetworkLost;
  for (std::string_view gone : kServerGone)
    if (any_contains(error, gone)) return SessionEnd::ServerClosed;
  if (error.root() == "el flujo fue reiniciado") return SessionEnd::StoppedHere;
  if (error.kind() == ErrorKind::EndOfStream || error.kind() == ErrorKind::Reset) {
    return SessionEnd::PeerClosed;
  }
  return SessionEnd::Other;
}

std::string end_words(SessionEnd end) {
  switch (end) {
    case SessionEnd::PeerClosed:
      return "el otro equipo cerró la sesión";
    case SessionEnd::StoppedHere:
      return "la sesión se cerró en este equipo";
    case SessionEnd::StoppedSharing:
      return "dejaste de compartir la pantalla";
    case SessionEnd::NetworkLost:
      return "se perdió la conexión de red";
    case SessionEnd::ServerClosed:
      return "se cortó la conexión con el servidor de encuentro";
    case SessionEnd::IdleTimeout:
      return "la conexión se cerró tras demasiado tiempo sin respuesta";
    case SessionEnd::PasswordRefused:
      return "la contraseña no es la correcta";
    case SessionEnd::PasswordLate:
      return "el otro equipo no dio la contraseña a tiempo";
    case SessionEnd::CannotShare:
      return "el otro equipo no puede compartir su pantalla";
    case SessionEnd::IdentityMismatch:
      return "no se pudo confirmar la identidad del otro equipo";
    case SessionEnd::ScreenEnded:
      return "la pantalla compartida dejó de dar imagen";
    case SessionEnd::Other:
      break;
  }
  return "la sesión se interrumpió por un error";
}

std::string as_sentence(std::string phrase) {
  if (!phrase.empty() && phrase[0] >= 'a' && phrase[0] <= 'z') {
    phrase[0] = static_cast<char>(phrase[0] - 'a' + 'A');
  }
  return phrase;
}

bool end_is_trouble(SessionEnd end) {
  return end != SessionEnd::PeerClosed && end != SessionEnd::StoppedHere &&
         end != SessionEnd::StoppedSharing;
}

std::string clock_text(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  int hour = 0, minute = 0;
  {
    // std::localtime hands out one buffer of the process.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (const std::tm* local = std::localtime(&t)) {
      hour = local->tm_hour;
      minute = local->tm_min;
    }
  }
  const auto two_digits = [](int n) { return std::string{char('0' + n / 10), char('0' + n % 10)}; };
  return two_digits(hour) + ":" + two_digits(minute);
}

std::string session_started_line(std::string_view viewer, std::string_view since,
                                 bool may_control) {
  return fill("sesión con {} desde las {} ({})\n", viewer, since,
              may_control ? "puede controlar" : "solo mira");
}

std::string session_ended_line(std::string_view viewer, std::string_view at, std::string_view why) {
  return fill("sesión con {} terminada a las {} ({})\n", viewer, at, why);
}

}  // namespace kalondra::session
