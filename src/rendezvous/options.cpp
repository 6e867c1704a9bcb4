#include "rendezvous/options.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/fill.h"
#include "base/net_address.h"
#include "platform/utf8.h"

namespace kalondra::rendezvous {
namespace {

Result<unsigned> parse_count(std::string_view flag, std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 1'000'000) {
    return fail(fill("{} espera un número entre 1 y 1000000, no \"{}\"", flag, text));
  }
  return value;
}

// Whole seconds from `min` to one hour.
Result<std::chrono::seconds> parse_seconds(std::string_view flag, std::string_view text,
                                           unsigned min) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > 3600) {
    return fail(
        fill("{} espera un número de segundos entre {} y 3600, no \"{}\"", flag, min, text));
  }
  return std::chrono::seconds(value);
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::string server_usage() {
  return fill(
      "Uso: kalondra-server [opciones]\n"
      "\n"
      "Servidor de encuentro de Kalondra: registra dispositivos, los pone en contacto y\n"
      "retransmite sus flujos de medios (QUIC, ALPN kalondra/0).\n"
      "\n"
      "Opciones:\n"
      "  --listen HOST:PUERTO          dirección UDP donde escuchar (por defecto {};\n"
      "                                con el puerto 0 se elige uno libre)\n"
      "  --cert FICHERO --key FICHERO  certificado y clave privada del servidor (PEM); en\n"
      "                                Linux, SIGHUP los vuelve a leer: las conexiones nuevas\n"
      "                                usan el par renovado y las abiertas siguen\n"
      "  --self-signed                 certificado autofirmado, creado una vez junto al registro\n"
      "  --db FICHERO|CONEXIÓN         registro de dispositivos: un fichero SQLite (por\n"
      "                                defecto kalondra-server/registry.db en la carpeta de\n"
      "                                datos locales: $XDG_DATA_HOME o %LOCALAPPDATA%), o\n"
      "                                una base de datos PostgreSQL que pueden compartir\n"
      "                                varios servidores: postgresql://USUARIO@HOST/BASE o\n"
      "                                \"host=HOST dbname=BASE …\" (no en Windows)\n"
      "  --max-connects-per-requester N  solicitudes de conexión por minuto de un\n"
      "                                dispositivo (por defecto {})\n"
      "  --max-connects-per-target N   solicitudes de conexión por minuto de desconocidos\n"
      "                                hacia un dispositivo (por defecto {})\n"
      "  --reserved-connects-per-address N  solicitudes por minuto hacia un dispositivo\n"
      "                                que cada dirección conserva con el techo anterior\n"
      "                                lleno; 0 para ninguna (por defecto {})\n"
      "  --max-connects-per-address-to-target N  solicitudes de conexión por minuto de\n"
      "                                una dirección a un dispositivo (por defecto {})\n"
      "  --remember-sessions-days N    durante cuántos días dos dispositivos que ya\n"
      "                                unieron un túnel no cuentan como desconocidos\n"
      "                                entre sí (por defecto {})\n"
      "  --max-connects-per-pair N     solicitudes de conexión por minuto de un dispositivo\n"
      "                                a otro (por defecto {})\n"
      "  --max-connects-per-address N  solicitudes de conexión por minuto desde una\n"
      "                                dirección (por defecto {})\n"
      "  --max-new-devices-per-address N  dispositivos nuevos por minuto desde una\n"
      "                                dirección (por defecto {})\n"
      "  --max-relays N                túneles unidos a la vez por dispositivo (por defecto {})\n"
      "  --relay-wait SEGUNDOS         cuánto espera el túnel de un dispositivo al del otro\n"
      "                                antes de avisarle y cerrarse (por defecto {})\n"
      "  --max-lookups-per-connection N  consultas por minuto de una conexión (por defecto {})\n"
      "  --max-lookups-per-address N   consultas por minuto desde una dirección (por defecto {})\n"
      "  --max-connections N           conexiones a la vez; las demás se rechazan (por\n"
      "                                defecto {})\n"
      "  --max-unregistered-per-address N  conexiones aún sin registrar desde una\n"
      "                                dirección (por defecto {})\n"
      "  --registration-timeout SEGUNDOS  cerrar la conexión que no se registra en este\n"
      "                                tiempo (por defecto {})\n"
      "  --max-handshakes N            negociaciones de conexión en curso a la vez (por\n"
      "                                defecto {})\n"
      "  --max-handshakes-per-address N  negociaciones en curso desde una dirección (por\n"
      "                                defecto {})\n"
      "  --idle-timeout SEGUNDOS       cerrar la conexión de un dispositivo que no responde\n"
      "                                durante este tiempo: queda desconectado y se cortan\n"
      "                                sus túneles (por defecto {})\n"
      "  --keep-alive SEGUNDOS         sondear a los dispositivos tras este tiempo sin\n"
      "                                tráfico; menor que --idle-timeout, 0 para no sondear\n"
      "                                (por defecto {})\n"
      "  --prune-days N                olvidar los dispositivos que no se registran desde\n"
      "                                hace N días (al arrancar y cada día; por defecto\n"
      "                                nunca): sus ID quedan libres\n"
      "  --workers N                   hilos que atienden las conexiones, de 1 a {} (por\n"
      "                                defecto uno por procesador, hasta 4)\n"
      "  --metrics DIRECCIÓN:PUERTO    servir por HTTP (TCP) las métricas en formato de\n"
      "                                Prometheus (GET /metrics) y el estado (GET /health),\n"
      "                                p. ej. en 127.0.0.1:9464; es un puerto para el\n"
      "                                operador, no para Internet (por defecto, ninguno)\n"
      "\n"
      "Clúster (varios servidores sobre una base de datos PostgreSQL común, --db):\n"
      "  --node NOMBRE                 nombre de este nodo, único en el clúster (letras,\n"
      "                                cifras, '-' y '_', hasta 40)\n"
      "  --node-lease SEGUNDOS         si el nodo deja de renovar su concesión durante este\n"
      "                                tiempo, sus dispositivos pasan a desconectados (por\n"
      "                                defecto {})\n"
      "  --node-listen HOST:PUERTO     dirección UDP donde aceptar los enlaces de los otros\n"
      "                                nodos (por defecto {})\n"
      "  --node-address HOST:PUERTO    dirección con la que los otros nodos llegan a este\n"
      "                                (por defecto la de --node-listen, que entonces no\n"
      "                                puede ser 0.0.0.0 ni ::)\n"
      "  --cluster-key FICHERO         la clave del clúster, la misma en todos los nodos:\n"
      "                                32 bytes aleatorios o más en base64 (p. ej.\n"
      "                                head -c 32 /dev/urandom | base64); los nodos la\n"
      "                                demuestran al enlazarse y nadie más entra\n"
      "\n"
      "  --version                     mostrar la versión y salir\n"
      "  --help                        mostrar esta ayuda\n",
      kDefaultListen, Limits{}.connects_per_requester, Limits{}.connects_per_target,
      Limits{}.reserved_connects_per_address, Limits{}.connects_per_address_to_target,
      std::chrono::duration_cast<std::chrono::hours>(Limits{}.remember_sessions).count() / 24,
      Limits{}.connects_per_pair, Limits{}.connects_per_address, Limits{}.new_devices_per_address,
      Limits{}.relays_per_device, Limits{}.relay_wait.count(), Limits{}.lookups_per_connection,
      Limits{}.lookups_per_address, ServiceSettings{}.max_connections,
      ServiceSettings{}.unregistered_per_address,
      whole_seconds(ServiceSettings{}.registration_timeout), ServerOptions{}.max_handshakes,
      ServerOptions{}.max_handshakes_per_address, whole_seconds(ServerOptions{}.idle_timeout),
      whole_seconds(ServerOptions{}.keep_alive), kMaxWorkers, ServerOptions{}.node_lease.count(),
      kDefaultNodeListen);
}

Result<ServerOptions> parse_server_args(std::span<const std::string_view> args) {
  ServerOptions o;
  for (std::string_view arg : args) {
    if (!platform::is_valid_utf8(arg)) {
      return fail(fill("argumento no válido (no es UTF-8): \"{}\"", platform::printable(arg)));
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(fill("falta el valor de {}", arg));
      return args[++i];
    };
    auto no_value = [&]() -> Result<> {
      if (inline_value) return fail(fill("{} no lleva valor", arg));
      return {};
    };
    Result<> ok;
    if (arg == "--help" || arg == "-h") {
      ok = no_value();
      o.help = true;
    } else if (arg == "--version") {
      ok = no_value();
      o.version = true;
    } else if (arg == "--self-signed") {
      ok = no_value();
      o.self_signed = true;
    } else if (arg == "--listen" || arg == "--cert" || arg == "--key" || arg == "--db" ||
               arg == "--max-connects-per-requester" || arg == "--max-connects-per-target" ||
               arg == "--max-relays" || arg == "--max-connects-per-pair" ||
               arg == "--max-connects-per-address" || arg == "--max-new-devices-per-address" ||
               arg == "--max-lookups-per-connection" || arg == "--max-lookups-per-address" ||
               arg == "--max-connections" || arg == "--max-unregistered-per-address" ||
               arg == "--registration-timeout" || arg == "--max-handshakes" ||
               arg == "--max-handshakes-per-address" || arg == "--prune-days" ||
               arg == "--metrics" || arg == "--node" || arg == "--node-lease" ||
               arg == "--node-listen" || arg == "--node-address" || arg == "--cluster-key" ||
               arg == "--workers" || arg == "--idle-timeout" || arg == "--keep-alive" ||
               arg == "--reserved-connects-per-address" ||
               arg == "--max-connects-per-address-to-target" || arg == "--remember-sessions-days" ||
               arg == "--relay-wait") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return fail(fill("{} no puede estar vacío", arg));
      if (arg == "--listen") {
        o.listen = *v;
      } else if (arg == "--cert") {
        o.cert_file = *v;
      } else if (arg == "--key") {
        o.key_file = *v;
      } else if (arg == "--db") {
        o.db = platform::path_from_utf8(*v);
      } else if (arg == "--node") {
        if (!is_node_name(*v)) {
          return fail(
              fill("--node espera un nombre de letras, cifras, '-' y '_' (hasta 40), no "
                   "\"{}\"",
                   *v));
        }
        o.node = *v;
      } else if (arg == "--node-lease") {
        auto seconds = parse_seconds(arg, *v, 3);
        if (!seconds) return std::unexpected(seconds.error());
        o.node_lease = *seconds;
      } else if (arg == "--node-listen") {
        o.node_listen = *v;
      } else if (arg == "--node-address") {
        o.node_address = *v;
      } else if (arg == "--cluster-key") {
        o.cluster_key = *v;
      } else if (arg == "--metrics") {
        auto endpoint = parse_http_listen(*v);
        if (!endpoint) return std::unexpected(endpoint.error());
        o.metrics = *endpoint;
      } else if (arg == "--idle-timeout" || arg == "--keep-alive") {
        const bool idle = arg == "--idle-timeout";
        auto seconds = parse_seconds(arg, *v, idle ? 1 : 0);
        if (!seconds) return std::unexpected(seconds.error());
        (idle ? o.idle_timeout : o.keep_alive) = *seconds;
      } else if (arg == "--relay-wait") {
        auto seconds = parse_seconds(arg, *v, 1);
        if (!seconds) return std::unexpected(seconds.error());
        o.limits.relay_wait = *seconds;
      } else if (arg == "--reserved-connects-per-address" && *v == "0") {
        o.limits.reserved_connects_per_address = 0;
      } else if (arg == "--registration-timeout") {
        auto seconds = parse_seconds(arg, *v, 1);
        if (!seconds) return std::unexpected(seconds.error());
        o.service.registration_timeout = *seconds;
      } else if (arg == "--workers") {
        auto n = parse_count(arg, *v);
        if (!n || *n > kMaxWorkers) {
          return fail(fill("--workers espera un número entre 1 y {}, no \"{}\"", kMaxWorkers, *v));
        }
        o.workers = *n;
      } else {
        auto n = parse_count(arg, *v);
        if (!n) return std::unexpected(n.error());
        if (arg == "--max-connects-per-requester") o.limits.connects_per_requester = *n;
        if (arg == "--max-connects-per-target") o.limits.connects_per_target = *n;
        if (arg == "--max-relays") o.limits.relays_per_device = *n;
        if (arg == "--max-connects-per-pair") o.limits.connects_per_pair = *n;
        if (arg == "--max-connects-per-address") o.limits.connects_per_address = *n;
        if (arg == "--max-connects-per-address-to-target") {
          o.limits.connects_per_address_to_target = *n;
        }
        if (arg == "--reserved-connects-per-address") o.limits.reserved_connects_per_address = *n;
        if (arg == "--remember-sessions-days") {
          o.limits.remember_sessions = std::chrono::hours(24) * *n;
        }
        if (arg == "--max-new-devices-per-address") o.limits.new_devices_per_address = *n;
        if (arg == "--max-lookups-per-connection") o.limits.lookups_per_connection = *n;
        if (arg == "--max-lookups-per-address") o.limits.lookups_per_address = *n;
        if (arg == "--max-connections") o.service.max_connections = *n;
        if (arg == "--max-unregistered-per-address") o.service.unregistered_per_address = *n;
        if (arg == "--max-handshakes") o.max_handshakes = *n;
        if (arg == "--prune-days") o.prune_days = *n;
        if (arg == "--max-handshakes-per-address") o.max_handshakes_per_address = *n;
      }
    } else {
      return fail(fill("opción desconocida: {}", arg));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (o.help || o.version) return o;
  if (auto hp = net::parse_host_port(o.listen); !hp || !net::listen_address(hp->host)) {
    return fail(fill("--listen espera HOST:PUERTO, no \"{}\"", o.listen));
  }
  if (o.self_signed && (!o.cert_file.empty() || !o.key_file.empty())) {
    return fail("--self-signed no se combina con --cert ni --key");
  }
  if (o.keep_alive >= o.idle_timeout) {
    return fail(fill("--keep-alive ({} s) debe ser menor que --idle-timeout ({} s)",
                     whole_seconds(o.keep_alive), whole_seconds(o.idle_timeout)));
  }
  if (!o.self_signed && (o.cert_file.empty() || o.key_file.empty())) {
    return fail("hace falta --cert y --key, o bien --self-signed");
  }
  const bool cluster_option = o.node_address || o.node_listen != kDefaultNodeListen ||
                              o.node_lease != ServerOptions{}.node_lease || o.cluster_key;
  if (cluster_option && !o.node) return fail("las opciones de clúster necesitan --node");
  if (o.node) {
    if (!o.db || !is_postgres_address(platform::path_text(*o.db))) {
      return fail("--node necesita una base de datos PostgreSQL común en --db");
    }
    if (!o.cluster_key) return fail("--node necesita la clave del clúster en --cluster-key");
    auto node_listen = net::parse_host_port(o.node_listen);
    if (!node_listen || !net::listen_address(node_listen->host)) {
      return fail(fill("--node-listen espera HOST:PUERTO, no \"{}\"", o.node_listen));
    }
    if (o.node_address && !net::parse_host_port(*o.node_address)) {
      return fail(fill("--node-address espera HOST:PUERTO, no \"{}\"", *o.node_address));
    }
    if (!o.node_address) {
      if (net::is_every_address(node_listen->host)) {
        return fail(
            "con --node-listen en todas las direcciones hace falta --node-address: la "
            "dirección con la que los otros nodos llegan a este");
      }
    }
  }
  return o;
}

}  // namespace kalondra::rendezvous
