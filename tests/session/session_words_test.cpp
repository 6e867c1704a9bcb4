// The usual ends of a session in words, recognised in errors as the layers below really build
// them, and the host's lines on who watches.

#include "session/session_words.h"

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

namespace kalondra::session {
namespace {

// An error built as the layers do: the root with its kind, then each context, innermost first.
Error chain(std::string root, ErrorKind kind, std::initializer_list<const char*> contexts) {
  Error error(std::move(root), kind);
  for (const char* context : contexts) error.context(context);
  return error;
}

TEST(SessionWords, TheUsualEndsAreToldInWords) {
  struct Case {
    const char* what;
    Error error;
    SessionEnd end;
    const char* words;
  };
  const Case cases[] = {
      {"the host's stream ended after frames", chain("early eof", ErrorKind::EndOfStream, {}),
       SessionEnd::PeerClosed, "el otro equipo cerró la sesión"},
      {"the host ended before the first frame",
       chain("early eof", ErrorKind::EndOfStream, {"recibiendo el primer fotograma"}),
       SessionEnd::PeerClosed, "el otro equipo cerró la sesión"},
      {"the relay reset the stream when the other end went",
       chain("el otro extremo reinició el flujo (código 0)", ErrorKind::Reset,
             {"enviando fotograma"}),
       SessionEnd::PeerClosed, "el otro equipo cerró la sesión"},
      {"the viewer stopped reading",
       chain("el otro extremo dejó de leer el flujo (código 0)", ErrorKind::Reset,
             {"enviando fotograma"}),
       SessionEnd::PeerClosed, "el otro equipo cerró la sesión"},
      {"this end reset its own stream", chain("el flujo fue reiniciado", ErrorKind::Reset, {}),
       SessionEnd::StoppedHere, "la sesión se cerró en este equipo"},
      {"nothing answers any more",
       chain("sin respuesta del otro extremo en 15000 ms", ErrorKind::Timeout,
             {"enviando fotograma"}),
       SessionEnd::NetworkLost, "se perdió la conexión de red"},
      {"the idle timeout struck",
       chain("tiempo de inactividad agotado: el otro extremo no respondió en 30000 ms",
             ErrorKind::Timeout, {"recibiendo el primer fotograma"}),
       SessionEnd::IdleTimeout, "la conexión se cerró tras demasiado tiempo sin respuesta"},
      {"the server closed the connection",
       chain("el otro extremo cerró la conexión QUIC (código 0): el servidor se detiene",
             ErrorKind::Io, {"enviando fotograma"}),
       SessionEnd::ServerClosed, "se cortó la conexión con el servidor de encuentro"},
      {"the server restarted",
       chain("el servidor 127.0.0.1:21200 ya no conoce esta conexión (se reinició o la dio por "
             "terminada)",
             ErrorKind::Io, {}),
       SessionEnd::ServerClosed, "se cortó la conexión con el servidor de encuentro"},
      {"nothing listens on the server's port",
       chain("el servidor 127.0.0.1:21200 ya no escucha: el sistema responde que el puerto no "
             "está abierto",
             ErrorKind::Io, {}),
       SessionEnd::ServerClosed, "se cortó la conexión con el servidor de encuentro"},
      {"this end closed the connection after losing the server",
       chain("la conexión QUIC se cerró", ErrorKind::Io, {"enviando fotograma"}),
       SessionEnd::ServerClosed, "se cortó la conexión con el servidor de encuentro"},
      {"the host refused the password",
       chain("el equipo rechazó la conexión: contraseña incorrecta", ErrorKind::Denied,
             {"no se pudo entrar"}),
       SessionEnd::PasswordRefused, "la contraseña no es la correcta"},
      {"the host refused a bound password",
       chain("la confirmación de la clave no coincide", ErrorKind::Denied, {"permiso denegado"}),
       SessionEnd::PasswordRefused, "la contraseña no es la correcta"},
      {"the viewer gave no password",
       chain("el otro extremo no envió la contraseña a tiempo", ErrorKind::Timeout,
             {"permiso denegado"}),
       SessionEnd::PasswordLate, "el otro equipo no dio la contraseña a tiempo"},
      {"the host cannot share",
       chain("el otro equipo no puede compartir su pantalla: no hay pantalla", ErrorKind::Denied,
             {"no se pudo entrar"}),
       SessionEnd::CannotShare, "el otro equipo no puede compartir su pantalla"},
      {"a substituted identity",
       chain("la firma del otro equipo no cuadra: podría haber alguien en medio", ErrorKind::Denied,
             {"acordando el cifrado de la sesión"}),
       SessionEnd::IdentityMismatch, "no se pudo confirmar la identidad del otro equipo"},
      {"a host that proves no password",
       chain("el otro equipo no demostró conocer la contraseña: podría haber alguien en medio",
             ErrorKind::Denied, {"no se pudo entrar"}),
       SessionEnd::IdentityMismatch, "no se pudo confirmar la identidad del otro equipo"},
      {"a refusal for another reason",
       chain("el equipo rechazó la conexión: demasiados intentos", ErrorKind::Denied,
             {"no se pudo entrar"}),
       SessionEnd::Other, "la sesión se interrumpió por un error"},
      {"an unreadable picture",
       chain("el JPEG mide 801x600 pero la cabecera dice 800x600", ErrorKind::InvalidData,
             {"descomprimiendo el fotograma"}),
       SessionEnd::Other, "la sesión se interrumpió por un error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_end(c.error), c.end);
    const std::string words = end_words(classify_end(c.error));
    EXPECT_EQ(words, c.words);
    // Nothing of the transport's own text reaches the words.
    for (const std::string& message : c.error.chain()) {
      EXPECT_EQ(words.find(message), std::string::npos) << message;
    }
  }
}

TEST(SessionWords, OrdinaryEndsAreNoTrouble) {
  EXPECT_FALSE(end_is_trouble(SessionEnd::PeerClosed));
  EXPECT_FALSE(end_is_trouble(SessionEnd::StoppedHere));
  EXPECT_FALSE(end_is_trouble(SessionEnd::StoppedSharing));
  for (SessionEnd end : {SessionEnd::NetworkLost, SessionEnd::ServerClosed, SessionEnd::IdleTimeout,
                         SessionEnd::PasswordRefused, SessionEnd::CannotShare, SessionEnd::Other}) {
    EXPECT_TRUE(end_is_trouble(end));
  }
  EXPECT_EQ(as_sentence(end_words(SessionEnd::StoppedSharing)), "Dejaste de compartir la pantalla");
  EXPECT_EQ(as_sentence(""), "");
}

// A point in time whose local clock reads hour:minute today.
std::chrono::system_clock::time_point local(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm parts = *std::localtime(&now);
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = 30;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(SessionWords, TheHostsLinesTellWhoSinceWhenAndWhy) {
  EXPECT_EQ(clock_text(local(14, 3)), "14:03");
  EXPECT_EQ(clock_text(local(9, 0)), "09:00");
  EXPECT_EQ(clock_text(local(23, 59)), "23:59");
  EXPECT_EQ(session_started_line("123456789", "14:03", true),
            "sesión con 123456789 desde las 14:03 (puede controlar)\n");
  EXPECT_EQ(session_started_line("123456789", "14:03", false),
            "sesión con 123456789 desde las 14:03 (solo mira)\n");
  EXPECT_EQ(session_ended_line("123456789", "14:20", end_words(SessionEnd::StoppedSharing)),
            "sesión con 123456789 terminada a las 14:20 (dejaste de compartir la pantalla)\n");
}

}  // namespace
}  // namespace kalondra::session
