#include "main/args.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/fill.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::main {
namespace {

// Unsigned decimal: an optional "+", then one or more digits, within `max`.
template <class T>
std::optional<T> parse_number(std::string_view text, T max = std::numeric_limits<T>::max()) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > max) return std::nullopt;
  return static_cast<T>(value);
}

UsageExit unknown(const std::string& arg) {
  return UsageExit{fill("opción desconocida: {}\n", platform::printable(arg))};
}

}  // namespace

std::string_view default_server() { return KALONDRA_DEFAULT_SERVER; }

std::string usage_text() {
  std::string text =
      "kalondra \u2014 acceso remoto\n"
      "\n"
      "USO:\n"
      "    kalondra [OPCIONES]\n"
      "\n"
      "Sin opciones comparte esta pantalla y espera conexiones.\n"
      "\n"
      "COMPARTIR ESTA PANTALLA:\n"
      "    --display <n>            Pantalla a compartir (0 = la principal)\n"
      "    --fps <n>                Fotogramas por segundo (por defecto 10)\n"
      "    --quality <1-100>        Calidad de imagen (por defecto 75)\n"
      "    --max-width <px>         Ancho maximo al que se envia (por defecto 1920)\n"
      "    --full-res               Enviar a la resolucion nativa, sin reducir\n"
      "    --password <clave>       Contrasena de sesion. Si no se indica, se genera\n"
      "    --no-control             Solo dejar mirar: sin teclado ni raton\n"
      "    --test-pattern           Imagen sintetica, para probar sin pantalla\n"
      "\n"
      "VER OTRA PANTALLA:\n"
      "    --connect <id>           Equipo al que conectarse\n"
      "    --password <clave>       La que muestra ese equipo\n"
      "    --view <carpeta>         Guardar ademas cada fotograma ahi\n"
      "    --frames <n>             Parar tras n fotogramas (0 = sin limite)\n"
      "    --no-window              Sin ventana, solo guardar ficheros\n"
      "\n"
      "OTRAS:\n";
  text += fill("    --server <host:puerto>   Servidor (por defecto {})\n", default_server());
  text +=
      "    --identity <ruta>        Fichero de identidad\n"
      "    --lookup <id>            Consultar si un equipo esta conectado\n"
      "    --displays               Listar las pantallas de este equipo y salir\n"
      "    --insecure               No verificar el certificado (pruebas locales)\n"
      "    -h, --help               Esta ayuda\n";
  return text;
}

std::variant<RunConfig, UsageExit> parse_arguments(std::span<const std::string> args) {
  RunConfig config;
  bool host_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!platform::is_valid_utf8(arg)) return unknown(arg);

    // The value of a value option: the next argument, whatever it looks like.
    auto value = [&]() -> const std::string* {
      if (i + 1 >= args.size()) return nullptr;
      return &args[++i];
    };
    // Sets `member` from the next argument as a number within [low, high] (or exactly 0 when
    // `zero_ok`); false when the value is missing, not a number or refused.
    auto number = [&]<class T>(T& member, T low, T high, bool zero_ok = false) {
      const std::string* text = value();
      if (text == nullptr) return false;
      auto parsed = parse_number<T>(*text);
      if (!parsed) return false;
      if (!(zero_ok && *parsed == 0) && (*parsed < low || *parsed > high)) return false;
      member = *parsed;
      return true;
    };
    auto text_into = [&](std::optional<std::string>& member) {
      const std::string* text = value();
      if (text == nullptr || !platform::is_valid_utf8(*text)) return false;
      member = *text;
      return true;
    };
    auto path_into = [&](std::optional<std::filesystem::path>& member) {
      const std::string* text = value();
      if (text == nullptr || !platform::is_valid_utf8(*text)) return false;
      member = platform::path_from_utf8(*text);
      return true;
    };

    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    bool ok = true;
    if (arg == "--display") {
      ok = number(config.display, std::uint32_t{0}, u32);
    } else if (arg == "--fps") {
      ok = number(config.fps, std::uint32_t{1}, std::uint32_t{60});
    } else if (arg == "--quality") {
      ok = number(config.quality, std::uint8_t{1}, std::uint8_t{100});
    } else if (arg == "--max-width") {
      ok = number(config.max_width, std::uint32_t{320}, std::uint32_t{7680}, true);
    } else if (arg == "--full-res") {
      config.max_width = 0;
    } else if (arg == "--password") {
      ok = text_into(config.password);
    } else if (arg == "--no-control") {
      config.no_control = true;
    } else if (arg == "--test-pattern") {
      config.test_pattern = true;
    } else if (arg == "--connect") {
      ok = text_into(config.connect);
    } else if (arg == "--view") {
      ok = path_into(config.view);
    } else if (arg == "--frames") {
      ok = number(config.frames, std::uint64_t{0}, u64);
    } else if (arg == "--no-window") {
      config.no_window = true;
    } else if (arg == "--server") {
      std::optional<std::string> server;
      ok = text_into(server);
      if (ok) config.server = std::move(*server);
    } else if (arg == "--identity") {
      ok = path_into(config.identity);
    } else if (arg == "--lookup") {
      ok = text_into(config.lookup);
    } else if (arg == "--displays") {
      config.displays = true;
    } else if (arg == "--insecure") {
      config.insecure = true;
    } else if (arg == "-h" || arg == "--help") {
      return UsageExit{};
    } else if (arg == "--host") {
      host_flag = true;
    } else if (arg == "--preview-ui") {
      ok = path_into(config.preview_ui);
    } else if (arg == "--wait") {
      std::uint64_t seconds = 0;
      ok = number(seconds, std::uint64_t{0}, u64);
      if (ok) config.wait = seconds;
    } else {
      return unknown(arg);
    }
    if (!ok) {
      // A value that is not text is shown like an unknown argument; a refused number or a
      // missing value only brings the usage text.
      if (i < args.size() && !platform::is_valid_utf8(args[i])) return unknown(args[i]);
      return UsageExit{};
    }
  }
  config.host =
      host_flag || (!config.connect && !config.lookup && !config.wait && !config.displays);
  return config;
}

void print_usage_and_exit() {
  platform::write_stderr(usage_text());
  std::exit(2);
}

RunConfig parse_args(std::span<const std::string> args) {
  auto parsed = parse_arguments(args);
  if (auto* usage = std::get_if<UsageExit>(&parsed)) {
    platform::write_stderr(usage->message);
    print_usage_and_exit();
  }
  return std::get<RunConfig>(std::move(parsed));
}

}  // namespace kalondra::main
