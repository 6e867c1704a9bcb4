// kalondra-server: the rendezvous server. Registers devices by a signed challenge, answers
// look-ups, hands both ends of a connection a ticket and relays their media streams.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fill.h"
#include "base/net_address.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "quic/quic.h"
#include "rendezvous/cluster.h"
#include "rendezvous/hub.h"
#include "rendezvous/log.h"
#include "rendezvous/metrics.h"
#include "rendezvous/metrics_http.h"
#include "rendezvous/node_link.h"
#include "rendezvous/options.h"
#include "rendezvous/registry.h"
#include "rendezvous/self_signed.h"
#include "rendezvous/service.h"
#include "rendezvous/shutdown.h"

namespace {

namespace asio = boost::asio;
using namespace kalondra;
using namespace kalondra::rendezvous;

// Relays whose partner waits at another node go there over the node links.
class LinkDialer final : public NodeDialer {
 public:
  explicit LinkDialer(NodeLinks& links) : links_(links) {}
  Task<Result<ByteStreamPtr>> open_relay(const Presence& to, std::string_view ticket,
                                         std::string_view device) override {
    return links_.open_relay(to.node, to.node_address, ticket, device);
  }

 private:
  NodeLinks& links_;
};

// A relay stream another node opened here, for the service once it serves.
Task<void> serve_node_relay(Service* service, NodeRelay relay) {
  if (!service) {
    relay.stream->reset();
    co_return;
  }
  co_await service->serve_node_relay(std::move(relay.node), std::move(relay.ticket),
                                     std::move(relay.device), std::move(relay.reader),
                                     std::move(relay.stream));
}

// The certificate and key the server proves itself with: the files of --cert and --key, or the
// self-signed pair beside the registry. Read at start and again on every reload.
struct CertificatePair {
  std::string cert_pem, key_pem;
  std::string note;  // for the log, or empty
};

Result<CertificatePair> load_certificate(const ServerOptions& options,
                                         const std::filesystem::path& db) {
  if (options.self_signed) {
    // Made once beside the registry (named after the listening host, or "localhost"), then the
    // same at every start.
    // The options checked the address already.
    std::string host = net::parse_host_port(options.listen).value_or(net::HostPort{}).host;
    if (host.empty() || net::is_every_address(host)) host = "localhost";
    auto folder = self_signed_folder(db);
    if (!folder) return std::unexpected(folder.error());
    auto pair = load_or_create_self_signed(*folder, host);
    if (!pair) return std::unexpected(pair.error());
    return CertificatePair{
        std::move(pair->cert_pem), std::move(pair->key_pem),
        fill("certificado autofirmado en {}, huella SHA-256 {}",
             platform::path_text(pair->cert_file), quic::fingerprint_text(pair->fingerprint))};
  }
  auto cert = quic::read_pem_file(platform::path_from_utf8(options.cert_file));
  if (!cert) return std::unexpected(cert.error());
  // Said in our words before the TLS library reads it: a file that holds no certificate.
  if (auto count = quic::count_certificates(*cert); !count) {
    return std::unexpected(std::move(count.error()).context(options.cert_file));
  }
  auto key = quic::read_pem_file(platform::path_from_utf8(options.key_file));
  if (!key) return std::unexpected(key.error());
  return CertificatePair{std::move(*cert), std::move(*key), {}};
}

int fatal(const Error& error) {
  log_line(LogLevel::Error, fill("error: {}", error.one_line()));
  return 1;
}

int run(const ServerOptions& options) {
  auto db = options.db ? Result<std::filesystem::path>(*options.db) : default_registry_path();
  if (!db) {
    return fatal(db.error());
  }
  auto registry = Registry::open(*db);
  if (!registry) return fatal(registry.error());

  if (const auto& upgrade = (*registry)->upgraded()) {
    log_line(schema_upgrade_line("registro de dispositivos", *upgrade));
  }

  quic::ServerConfig config;
  config.listen = options.listen;
  config.idle_timeout = options.idle_timeout;
  config.keep_alive = options.keep_alive;
  config.max_handshakes = options.max_handshakes;
  config.max_handshakes_per_address = options.max_handshakes_per_address;
  auto pair = load_certificate(options, *db);
  if (!pair) return fatal(pair.error());
  config.cert_pem = std::move(pair->cert_pem);
  config.key_pem = std::move(pair->key_pem);
  const std::string self_signed_line = std::move(pair->note);

  asio::io_context io;
  // A node of a cluster takes links from the other nodes and joins the cluster before serving
  // anyone: a second live node under the same name is refused here. Relay streams from other
  // nodes go to the service once there is one.
  std::unique_ptr<NodeLinks> links;
  std::unique_ptr<Cluster> cluster;
  Service* serving = nullptr;
  if (options.node) {
    auto key = read_cluster_key(platform::path_from_utf8(*options.cluster_key));
    if (!key) return fatal(key.error());
    NodeLinkSettings link_settings;
    link_settings.listen = options.node_listen;
    link_settings.node = *options.node;
    link_settings.cluster_key = std::move(*key);
    link_settings.log = [](std::string_view line) { log_line(line); };
    auto made = NodeLinks::create(
        io.get_executor(), std::move(link_settings),
        [&serving](NodeRelay relay) { return serve_node_relay(serving, std::move(relay)); });
    if (!made) return fatal(made.error());
    links = std::move(*made);
    const std::string address = options.node_address.value_or(net::format_host_port(
        net::parse_host_port(options.node_listen).value_or(net::HostPort{}).host,
        links->local_port()));
    auto joined = join_postgres_cluster(platform::path_text(*db),
                                        {*options.node, address, options.node_lease});
    if (!joined) return fatal(joined.error());
    cluster = std::move(*joined);
    if (const auto& upgrade = cluster->upgraded()) {
      log_line(schema_upgrade_line("clúster", *upgrade));
    }
    log_line(
        fill("nodo «{}» del clúster: enlaces con los otros nodos en {}", cluster->node(), address));
  }

  Metrics metrics(KALONDRA_VERSION);
  MeasuredRegistry measured(**registry, metrics);
  SteadyClock clock;
  Hub hub(
      measured, clock, options.limits, [](std::string_view line) { log_line(line); }, &metrics);
  auto server = quic::Server::create(io.get_executor(), config);
  if (!server) return fatal(server.error());
  Service service(io.get_executor(), hub, options.service);
  std::optional<LinkDialer> dialer;
  if (cluster) {
    dialer.emplace(*links);
    service.set_node_dialer(*dialer);
    serving = &service;
    hub.join_cluster(*cluster);
    cluster->start(hub);
  }

  std::atomic<bool> stopping{false};
  std::unique_ptr<MetricsHttp> http;
  if (options.metrics) {
    auto figures = [&] {
      MetricsSnapshot now = metrics.snapshot();
      now.devices_online = hub.devices_online();
      now.handshakes = (*server)->handshakes_under_way();
      if (links) now.node_links = {links->dialled_links(), links->accepted_links()};
      return render_metrics(now);
    };
    auto health = [&]() -> std::optional<std::string> {
      if (stopping) return "el servidor se está cerrando";
      if (auto pinged = measured.ping(); !pinged) {
        return fill("el registro no responde: {}", pinged.error().one_line());
      }
      return std::nullopt;
    };
    auto started = MetricsHttp::start(*options.metrics, figures, health);
    if (!started) return fatal(started.error());
    http = std::move(*started);
  }

  const auto local = (*server)->local_endpoint();
  std::printf("escuchando en %s:%u\n", local.address().to_string().c_str(),
              static_cast<unsigned>(local.port()));
  if (http) {
    const auto where = http->local_endpoint();
    std::printf("métricas en http://%s/metrics\n",
                fill(where.address().is_v6() ? "[{}]:{}" : "{}:{}", where.address().to_string(),
                     where.port())
                    .c_str());
  }
  std::fflush(stdout);
  log_line(fill("registro de dispositivos en {}", registry_description(*db)));
  if (!self_signed_line.empty()) log_line(self_signed_line);
  log_line(fill("inactividad tolerada: {} ms; sondeo tras {} ms sin tráfico",
                config.idle_timeout.count(), config.keep_alive.count()));

  asio::co_spawn(io, service.run(*server), asio::detached);
  if (options.prune_days > 0) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const std::chrono::seconds age(std::chrono::hours(24) * options.prune_days);
          asio::steady_timer daily(io);
          for (;;) {
            hub.forget_unseen(age);
            daily.expires_after(std::chrono::hours(24));
            co_await daily.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
  }

  // A stop request: new work is refused and the cluster told at once; the connections wind
  // down for up to 3 s, then the node links close.
  GracefulStop graceful;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await signals.async_wait(asio::use_awaitable);
        log_line("señal recibida: cerrando las conexiones");
        stopping = true;
        StopSteps steps;
        steps.refuse = [&] { service.stop(); };
        steps.cluster = cluster.get();
        steps.running = [&] { return service.running_tasks(); };
        co_await graceful.run(std::move(steps));
        if (links) co_await links->close();
        io.stop();
      },
      asio::detached);

  // A reload request: the certificate and key are read again; new handshakes prove the new
  // pair, connections already made keep theirs. A pair that cannot be used leaves the old one.
  asio::signal_set reloads(io);
  if (const auto reload = platform::reload_signal()) reloads.add(*reload);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (;;) {
          auto [ec, number] = co_await reloads.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto again = load_certificate(options, *db);
          Result<std::string> fingerprint =
              again ? quic::key_pair_fingerprint(again->cert_pem, again->key_pem)
                    : Result<std::string>(std::unexpected(again.error()));
          Result<> replaced = fingerprint
                                  ? (*server)->replace_certificate(again->cert_pem, again->key_pem)
                                  : Result<>(std::unexpected(fingerprint.error()));
          if (!replaced) {
            log_line(LogLevel::Warning,
                     fill("aviso: certificado no recargado, se sigue usando el anterior: {}",
                          replaced.error().one_line()));
          } else {
            log_line(fill("certificado recargado: huella SHA-256 {}",
                          quic::fingerprint_text(*fingerprint)));
          }
        }
      },
      asio::detached);
  // Requests held back while the server started are taken from here on.
  platform::accept_stop_signals();

  const unsigned threads = options.workers;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  io.stop();
  if (http) http->stop();
  // The node gives up its devices and its name at once rather than when its lease runs out
  // (already under way when a signal stopped it).
  graceful.join();
  if (cluster) cluster->stop(true);
  hub.clear();
  log_line("servidor detenido");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  // UTF-8 on every system (on Windows from the UTF-16 command line, not the ANSI code page).
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  auto options = parse_server_args(args);
  if (!options) {
    // Under systemd the line goes to the journal as an error; on a console as it always did.
    if (platform::stderr_is_journal()) {
      log_line(LogLevel::Error, fill("error: {}", options.error().one_line()));
    } else {
      std::fprintf(stderr, "error: %s\n", options.error().one_line().c_str());
    }
    std::fprintf(stderr, "\n%s", server_usage().c_str());
    return 2;
  }
  if (options->version) {
    std::printf("kalondra-server %s\n", KALONDRA_VERSION);
    return 0;
  }
  if (options->help) {
    std::fprintf(stderr, "%s", server_usage().c_str());
    return 2;
  }
  return run(*options);
}
