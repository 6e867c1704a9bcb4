#include "rendezvous/metrics.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/fill.h"

namespace kalondra::rendezvous {
namespace {

struct LimitLabels {
  std::string_view name;
  std::string_view code;
};

constexpr std::array<LimitLabels, kLimitCount> kLimits = {{
    {"new_devices_per_address", "limite"},
    {"lookups_per_connection", "limite"},
    {"lookups_per_address", "limite"},
    {"connects_per_requester", "limite"},
    {"connects_per_pair", "limite"},
    {"connects_per_address", "limite"},
    {"connects_per_target", "limite"},
    {"relays_per_device", "demasiados_tuneles"},
    {"connections", "servidor_lleno"},
    {"unregistered_per_address", "demasiadas_conexiones"},
}};

// The shortest text that reads back as `value`.
std::string number(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(text, end);
}

std::string label_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out +=
      fill("# HELP kalondra_server_{} {}\n# TYPE kalondra_server_{} {}\n", name, help, name, type);
}

// A process_* series, named as every exporter names it; left out when the system cannot tell.
template <class T>
void process_series(std::string& out, std::string_view name, std::string_view type,
                    std::string_view help, const std::optional<T>& value) {
  if (!value) return;
  std::string text;
  if constexpr (std::is_floating_point_v<T>) {
    text = number(*value);
  } else {
    text = std::to_string(*value);
  }
  out += fill("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, text);
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out += fill("kalondra_server_{}{}{}{} {}\n", name, labels.empty() ? "" : "{", labels,
              labels.empty() ? "" : "}", value);
}

void sample(std::string& out, std::string_view name, std::uint64_t value) {
  sample(out, name, "", std::to_string(value));
}

// A family whose one series has no labels.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  family(out, name, type, help);
  sample(out, name, value);
}

}  // namespace

std::string_view limit_name(Limit limit) { return kLimits[static_cast<std::size_t>(limit)].name; }
std::string_view limit_code(Limit limit) { return kLimits[static_cast<std::size_t>(limit)].code; }

std::string render_metrics(const MetricsSnapshot& s) {
  std::string out;
  family(out, "build_info", "gauge", "Versión del servidor (el valor es siempre 1).");
  sample(out, "build_info", fill("version=\"{}\"", label_value(s.version)), "1");
  family(out, "start_time_seconds", "gauge", "Hora de arranque del servidor (segundos Unix).");
  sample(out, "start_time_seconds", "", std::to_string(s.start_time));
  single(out, "devices_online", "gauge", "Dispositivos registrados y conectados ahora.",
         s.devices_online);
  single(out, "connections", "gauge", "Conexiones atendidas ahora, registradas o no.",
         s.connections);
  single(out, "half_open_connections", "gauge", "Conexiones QUIC cuya negociación está en curso.",
         s.handshakes);
  single(out, "relays_active", "gauge", "Túneles unidos que retransmiten ahora.", s.relays_active);
  single(out, "relayed_bytes_total", "counter",
         "Bytes retransmitidos por los túneles, en ambos sentidos.", s.bytes_relayed);
  single(out, "lookups_total", "counter", "Consultas atendidas.", s.lookups);
  family(out, "refusals_total", "counter",
         "Solicitudes rechazadas por un límite, por límite y código de error.");
  for (std::size_t i = 0; i < kLimitCount; ++i) {
    sample(out, "refusals_total",
           fill("limit=\"{}\",code=\"{}\"", kLimits[i].name, kLimits[i].code),
           std::to_string(s.refusals[i]));
  }
  family(out, "registry_call_seconds", "histogram",
         "Duración de las llamadas al registro de dispositivos (segundos).");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < s.registry_buckets.size(); ++i) {
    cumulative += s.registry_buckets[i];
    const std::string bound = i < kRegistryBuckets.size() ? number(kRegistryBuckets[i]) : "+Inf";
    sample(out, "registry_call_seconds_bucket", fill("le=\"{}\"", bound),
           std::to_string(cumulative));
  }
  sample(out, "registry_call_seconds_sum", "", number(s.registry_seconds));
  sample(out, "registry_call_seconds_count", cumulative);
  single(out, "registry_errors_total", "counter", "Llamadas al registro que fallaron.",
         s.registry_errors);
  single(out, "registry_up", "gauge",
         "1 si la última llamada al registro llegó a la base de datos, 0 si no.",
         s.registry_up ? 1 : 0);
  single(out, "registrations_total", "counter", "Registros de dispositivos aceptados.",
         s.registrations);
  single(out, "connects_total", "counter",
         "Solicitudes de conexión atendidas con un ticket para los dos extremos.", s.connects);
  single(out, "tunnels_opened_total", "counter", "Túneles unidos desde el arranque.",
         s.relays_opened);
  if (s.node_links) {
    family(out, "node_link_up", "gauge",
           "1 si el enlace hacia ese nodo del clúster está abierto, 0 si no.");
    for (const auto& link : s.node_links->dialled) {
      sample(out, "node_link_up", fill("node=\"{}\"", label_value(link.node)), link.up ? "1" : "0");
    }
    single(out, "node_links_accepted", "gauge",
           "Enlaces abiertos por otros nodos del clúster hacia este.", s.node_links->accepted);
  }
  const platform::ProcessStats& p = s.process;
  process_series(out, "process_cpu_seconds_total", "counter",
                 "Tiempo de CPU del proceso, de usuario y de sistema (segundos).", p.cpu_seconds);
  process_series(out, "process_resident_memory_bytes", "gauge",
                 "Memoria residente del proceso (bytes).", p.resident_bytes);
  process_series(out, "process_virtual_memory_bytes", "gauge",
                 "Memoria virtual del proceso (bytes).", p.virtual_bytes);
  process_series(out, "process_open_fds", "gauge", "Descriptores de fichero abiertos.",
                 p.open_files);
  process_series(out, "process_max_fds", "gauge", "Límite de descriptores de fichero abiertos.",
                 p.max_open_files);
  process_series(out, "process_start_time_seconds", "gauge",
                 "Hora de arranque del proceso (segundos Unix).", p.start_time);
  return out;
}

Metrics::Metrics(std::string version)
    : version_(std::move(version)),
      start_time_(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {}

void Metrics::registry_call(std::chrono::steady_clock::duration took, bool failed, bool reached) {
  registry_up_ = reached;
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kRegistryBuckets.size() && seconds > kRegistryBuckets[bucket]) ++bucket;
  ++registry_buckets_[bucket];
  registry_nanoseconds_ += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  if (failed) ++registry_errors_;
}

MetricsSnapshot Metrics::snapshot() const {
  MetricsSnapshot s;
  s.version = version_;
  s.start_time = start_time_;
  // A gauge read between a decrement and its increment elsewhere could dip below zero.
  s.connections = static_cast<std::uint64_t>(std::max<std::int64_t>(0, connections_));
  s.relays_active = static_cast<std::uint64_t>(std::max<std::int64_t>(0, relays_));
  s.bytes_relayed = bytes_relayed_;
  s.lookups = lookups_;
  s.registrations = registrations_;
  s.connects = connects_;
  s.relays_opened = relays_opened_;
  s.registry_up = registry_up_;
  s.process = platform::process_stats();
  for (std::size_t i = 0; i < kLimitCount; ++i) s.refusals[i] = refusals_[i];
  for (std::size_t i = 0; i < registry_buckets_.size(); ++i) {
    s.registry_buckets[i] = registry_buckets_[i];
  }
  s.registry_seconds = static_cast<double>(registry_nanoseconds_.load()) / 1e9;
  s.registry_errors = registry_errors_;
  return s;
}

template <class F>
auto MeasuredRegistry::timed(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::forward<F>(call)();
  // An error of kind Io is the database or the way to it; any other came back from it.
  metrics_.registry_call(std::chrono::steady_clock::now() - start, !result.has_value(),
                         result.has_value() || result.error().kind() != ErrorKind::Io);
  return result;
}

Result<std::string> MeasuredRegistry::id_for_key(const PublicKey& key) {
  return timed([&] { return inner_.id_for_key(key); });
}

Result<std::optional<std::string>> MeasuredRegistry::known_id(const PublicKey& key) {
  return timed([&] { return inner_.known_id(key); });
}

Result<std::optional<Device>> MeasuredRegistry::find(std::string_view id) {
  return timed([&] { return inner_.find(id); });
}

Result<> MeasuredRegistry::touch(const std::vector<std::string>& ids) {
  return timed([&] { return inner_.touch(ids); });
}

Result<std::uint64_t> MeasuredRegistry::forget_unseen_since(std::int64_t unix_seconds) {
  return timed([&] { return inner_.forget_unseen_since(unix_seconds); });
}

Result<> MeasuredRegistry::ping() {
  return timed([&] { return inner_.ping(); });
}

}  // namespace kalondra::rendezvous
