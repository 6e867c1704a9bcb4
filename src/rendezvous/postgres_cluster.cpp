// The cluster on PostgreSQL. Two connections per node: one for the hub's questions (presence,
// limits, messages to other nodes), serialised by a mutex, and one that only listens on this
// node's channel. A thread of the cluster's own waits on the listening connection and renews
// the lease a third of the lease apart; when the database comes back after an outage it listens
// again, takes its name back and writes the presence of the devices still registered here.

#include <libpq-fe.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fill.h"
#include "rendezvous/log.h"
#include "rendezvous/cluster.h"
#include "rendezvous/pg_connection.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pg::Param;
using pg::Statement;

constexpr std::int64_t kClusterMigrationLock = 0x6b616c2d6e6f646f;  // "kal-nodo"

// Step n takes the cluster's tables from version n - 1 to n.
constexpr const char* kClusterMigrations[] = {
    // 1: the nodes with their leases, which device is online where, and the requests counted
    // against each limit in the last minute (with the function that counts them).
    "CREATE TABLE nodes ("
    " name text PRIMARY KEY,"
    " link_address text NOT NULL,"
    " incarnation text NOT NULL,"
    " lease_until timestamptz NOT NULL);"
    "CREATE TABLE presence ("
    " device text PRIMARY KEY CHECK (device ~ '^[0-9]{9}$'),"
    " node text NOT NULL,"
    " endpoint text NOT NULL,"
    " since timestamptz NOT NULL);"
    "CREATE INDEX presence_node ON presence (node);"
    "CREATE TABLE limit_events (key text NOT NULL, at timestamptz NOT NULL);"
    "CREATE INDEX limit_events_key ON limit_events (key, at);"
    "CREATE INDEX limit_events_at ON limit_events (at);"
    // The windows are locked in one order, so that two nodes counting overlapping windows never
    // wait for each other; the function answers 0, or the index (from 1) of the first full one.
    "CREATE FUNCTION kalondra_take(keys text[], limits integer[]) RETURNS integer"
    " LANGUAGE plpgsql AS $$"
    " DECLARE i integer; n bigint;"
    " BEGIN"
    "  PERFORM pg_advisory_xact_lock(h) FROM"
    "   (SELECT DISTINCT hashtextextended(k, 0) AS h FROM unnest(keys) AS k ORDER BY 1) AS l;"
    "  FOR i IN 1 .. coalesce(array_length(keys, 1), 0) LOOP"
    "   SELECT count(*) INTO n FROM limit_events"
    "    WHERE key = keys[i] AND at > clock_timestamp() - interval '1 minute';"
    "   IF n >= limits[i] THEN RETURN i; END IF;"
    "  END LOOP;"
    "  INSERT INTO limit_events (key, at) SELECT k, clock_timestamp() FROM unnest(keys) AS k;"
    "  RETURN 0;"
    " END $$",
    // 2: the feature list a device offered (null: it sent none).
    "ALTER TABLE presence ADD COLUMN features text",
};

std::string newer_cluster_schema(std::string_view where, int version) {
  return fill(
      "las tablas del clúster ({}) son de la versión {}, más nueva que la {} que conoce este "
      "servidor: actualice kalondra-server",
      where, version, std::size(kClusterMigrations));
}

constexpr const char* kLeaseEnd = "clock_timestamp() + $4::bigint * interval '1 millisecond'";

// The name is taken when free, when its lease ran out, or when this same process held it (a
// renewal is the same statement).
const Statement kClaim{
    "claim",
    fill("INSERT INTO nodes (name, link_address, incarnation, lease_until) VALUES ($1, $2, $3, {})"
         " ON CONFLICT (name) DO UPDATE SET link_address = EXCLUDED.link_address,"
         " incarnation = EXCLUDED.incarnation, lease_until = EXCLUDED.lease_until"
         " WHERE nodes.lease_until < clock_timestamp() OR nodes.incarnation = EXCLUDED.incarnation"
         " RETURNING name",
         kLeaseEnd),
    4};
const Statement kLeaseLeft{
    "lease_left",
    "SELECT ceil(extract(epoch from lease_until - clock_timestamp()))::bigint FROM nodes"
    " WHERE name = $1",
    1};
const Statement kRelease{"release", "DELETE FROM nodes WHERE name = $1 AND incarnation = $2", 2};
const Statement kClearPresence{"clear_presence", "DELETE FROM presence WHERE node = $1", 1};
// Answers the node that held the device before, if any.
const Statement kArrive{
    "arrive",
    "WITH old AS (SELECT node FROM presence WHERE device = $1)"
    " INSERT INTO presence (device, node, endpoint, since) VALUES ($1, $2, $3, clock_timestamp())"
    " ON CONFLICT (device) DO UPDATE SET node = EXCLUDED.node, endpoint = EXCLUDED.endpoint,"
    " since = EXCLUDED.since, features = NULL RETURNING (SELECT node FROM old)",
    3};
const Statement kOffer{"offer", "UPDATE presence SET features = $3 WHERE device = $1 AND node = $2",
                       3};
// After an outage: a device is written back unless a live node took it meanwhile.
const Statement kRestore{
    "restore",
    "INSERT INTO presence (device, node, endpoint, since, features)"
    " VALUES ($1, $2, $3, clock_timestamp(), $4)"
    " ON CONFLICT (device) DO UPDATE SET node = EXCLUDED.node, endpoint = EXCLUDED.endpoint,"
    " since = EXCLUDED.since, features = EXCLUDED.features"
    " WHERE presence.node = EXCLUDED.node OR NOT EXISTS"
    " (SELECT 1 FROM nodes WHERE nodes.name = presence.node"
    "  AND nodes.lease_until > clock_timestamp())",
    4};
// $2: the devices still here, separated by commas.
const Statement kKeepOnly{
    "keep_only",
    "DELETE FROM presence WHERE node = $1 AND device <> ALL (string_to_array($2, ','))", 2};
const Statement kLeave{"leave", "DELETE FROM presence WHERE device = $1 AND node = $2", 2};
const Statement kWhere{"where",
                       "SELECT p.node, p.endpoint, n.link_address, p.features FROM presence p"
                       " JOIN nodes n ON n.name = p.node"
                       " WHERE p.device = $1 AND n.lease_until > clock_timestamp()",
                       1};
// $1: the windows' keys, one per line; $2: their limits, separated by commas.
const Statement kTake{
    "take",
    "SELECT kalondra_take(string_to_array($1, E'\\n'), string_to_array($2, ',')::integer[])", 2};
const Statement kNotify{"notify", "SELECT pg_notify($1, $2)", 2};
// Requests older than any window, and the presence of nodes whose lease ended a while ago.
const Statement kForgetOld{"forget_old",
                           "DELETE FROM limit_events WHERE at < clock_timestamp() - interval "
                           "'2 minutes'",
                           0};
const Statement kForgetDead{
    "forget_dead",
    "DELETE FROM presence p WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE n.name = p.node"
    " AND n.lease_until > clock_timestamp() - interval '1 minute')",
    0};
const Statement* const kStatements[] = {
    &kClaim,    &kLeaseLeft, &kRelease, &kClearPresence, &kArrive, &kOffer,     &kRestore,
    &kKeepOnly, &kLeave,     &kWhere,   &kTake,          &kNotify, &kForgetOld, &kForgetDead};

std::string channel_of(std::string_view node) { return fill("kalondra.{}", node); }

std::string random_incarnation() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// What one node sends another through its channel: the sender's name and link address, then
// the message.
std::string envelope(const std::string& node, const std::string& address, const protocol::Msg& m) {
  return fill("{} {} {}", node, address, protocol::to_json(m));
}

class PostgresCluster final : public Cluster {
 public:
  PostgresCluster(std::string conninfo, ClusterSettings settings)
      : Cluster(settings.node),
        conninfo_(std::move(conninfo)),
        settings_(std::move(settings)),
        incarnation_(random_incarnation()),
        lease_ms_(std::to_string(settings_.lease.count())),
        queries_(conninfo_, kStatements) {}

  // A node that never started serving gives its name up; one that did and was not stopped
  // keeps it until the lease runs out, as after a crash.
  ~PostgresCluster() override { stop(!started_); }

  Result<> adopt(std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn) {
    return queries_.adopt(std::move(conn));
  }

  // Takes the node's name, or says which live node holds it.
  Result<> claim() {
    std::lock_guard lock(mutex_);
    auto claimed = take_name("tomando el nombre del nodo");
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (claimed->count() == 0) {
      auto left = run(kLeaseLeft, {Param::text(node())}, "tomando el nombre del nodo");
      const std::string seconds =
          left && left->count() == 1 ? std::string(left->value(0, 0)) : std::string("?");
      return fail(
          fill("ya hay un nodo «{}» activo en el clúster (su concesión vence dentro de "
               "{} s): cada nodo necesita un nombre propio",
               node(), seconds));
    }
    // Whatever a previous run under this name left behind is stale.
    auto cleared =
        run(kClearPresence, {Param::text(node())}, "limpiando la presencia de un nodo anterior");
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return {};
  }

  void start(ClusterEvents& events) override {
    events_ = &events;
    started_ = true;
    // Listening before start() returns: nothing sent to this node from now on is missed.
    if (auto listening = listen(); !listening) {
      events_->note(fill("clúster: {}", listening.error().one_line()));
      drop_listener();
    }
    thread_ = std::thread([this] {
      asio::co_spawn(io_, listen_loop(), asio::detached);
      io_.run();
    });
  }

  void stop(bool leave) override {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        stopping_ = true;
        wake_.cancel();
        if (socket_) socket_->cancel();
      });
      thread_.join();
    }
    if (leave) {
      std::lock_guard lock(mutex_);
      (void)run(kClearPresence, {Param::text(node())}, "dejando el clúster");
      (void)run(kRelease, {Param::text(node()), Param::text(incarnation_)}, "dejando el clúster");
    }
  }

  Result<> arrive(const std::string& device, const std::string& endpoint) override {
    std::lock_guard lock(mutex_);
    auto old = run(kArrive, {Param::text(device), Param::text(node()), Param::text(endpoint)},
                   "anotando dónde está el dispositivo");
    if (!old) return std::unexpected(std::move(old.error()));
    if (old->count() == 1 && !old->is_null(0, 0) && old->value(0, 0) != node()) {
      protocol::Msg moved;
      moved.type = "sustituida";
      moved.id = device;
      const std::string to = channel_of(old->value(0, 0));
      const std::string payload = envelope(node(), settings_.node_address, moved);
      auto sent = run(kNotify, {Param::text(to), Param::text(payload)},
                      "avisando al nodo anterior del dispositivo");
      if (!sent) return std::unexpected(std::move(sent.error()));
    }
    return {};
  }

  Result<> leave(const std::string& device) override {
    std::lock_guard lock(mutex_);
    auto left = run(kLeave, {Param::text(device), Param::text(node())},
                    "anotando que el dispositivo se fue");
    if (!left) return std::unexpected(std::move(left.error()));
    return {};
  }

  Result<> offer(const std::string& device, const std::string& features) override {
    std::lock_guard lock(mutex_);
    auto offered = run(kOffer, {Param::text(device), Param::text(node()), Param::text(features)},
                       "anotando las funciones del dispositivo");
    if (!offered) return std::unexpected(std::move(offered.error()));
    return {};
  }

  Result<std::optional<Presence>> where(const std::string& device) override {
    std::lock_guard lock(mutex_);
    auto found = run(kWhere, {Param::text(device)}, "buscando dónde está el dispositivo");
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->count() == 0) return std::optional<Presence>();
    Presence presence{std::string(found->value(0, 0)), std::string(found->value(0, 1)),
                      std::string(found->value(0, 2))};
    if (!found->is_null(0, 3)) presence.features = std::string(found->value(0, 3));
    return std::optional<Presence>(std::move(presence));
  }

  Result<std::optional<std::size_t>> take(std::span<const ClusterWindow> windows) override {
    std::string keys, limits;
    for (const auto& w : windows) {
      if (w.key.find('\n') != std::string::npos) return fail("clave de límite no válida");
      if (!keys.empty()) {
        keys += '\n';
        limits += ',';
      }
      keys += w.key;
      limits += std::to_string(w.limit);
    }
    std::lock_guard lock(mutex_);
    auto taken =
        run(kTake, {Param::text(keys), Param::text(limits)}, "contando la solicitud en el clúster");
    if (!taken) return std::unexpected(std::move(taken.error()));
    const long full = std::strtol(std::string(taken->value(0, 0)).c_str(), nullptr, 10);
    if (full <= 0) return std::optional<std::size_t>();
    return std::optional<std::size_t>(static_cast<std::size_t>(full - 1));
  }

  Result<> send_incoming(const std::string& to_node, const protocol::Msg& m) override {
    const std::string to = channel_of(to_node);
    const std::string payload = envelope(node(), settings_.node_address, m);
    std::lock_guard lock(mutex_);
    auto sent =
        run(kNotify, {Param::text(to), Param::text(payload)}, "avisando al nodo del dispositivo");
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  }

  bool reachable() const override { return reachable_; }

 private:
  // With mutex_ held.
  Result<pg::Rows> run(const Statement& s, std::initializer_list<Param> params,
                       std::string_view what) {
    auto rows = queries_.run(s, params, what);
    reachable_ = rows.has_value() || rows.error().kind() != ErrorKind::Io;
    return rows;
  }

  // With mutex_ held: the name taken or the lease renewed (one row), or no row when another
  // live node holds the name.
  Result<pg::Rows> take_name(std::string_view what) {
    return run(kClaim,
               {Param::text(node()), Param::text(settings_.node_address), Param::text(incarnation_),
                Param::text(lease_ms_)},
               what);
  }

  // Opens the listening connection and listens on this node's channel.
  Result<> listen() {
    auto conn = pg::open(conninfo_, "kalondra-server-escucha");
    if (!conn) return std::unexpected(std::move(conn.error()));
    char* quoted =
        PQescapeIdentifier(conn->get(), channel_of(node()).c_str(), channel_of(node()).size());
    if (!quoted) return fail("escuchando avisos del clúster: sin memoria", ErrorKind::Io);
    const std::string sql = fill("LISTEN {}", quoted);
    PQfreemem(quoted);
    pg::Rows listening(PQexec(conn->get(), sql.c_str()));
    if (PQresultStatus(listening.result()) != PGRES_COMMAND_OK) {
      return fail(
          fill("escuchando avisos del clúster: {}", pg::one_line(PQerrorMessage(conn->get()))),
          ErrorKind::Io);
    }
    if (PQsetnonblocking(conn->get(), 1) != 0) {
      return fail("escuchando avisos del clúster: no se pudo dejar la conexión sin bloqueo",
                  ErrorKind::Io);
    }
    listener_ = std::move(*conn);
    socket_.emplace(io_, PQsocket(listener_.get()));
    return {};
  }

  void drop_listener() {
    if (socket_) {
      socket_->release();  // the socket is libpq's to close
      socket_.reset();
    }
    listener_.reset();
  }

  // The lease, and everything that falls due with it; false when the database did not answer.
  bool renew() {
    std::lock_guard lock(mutex_);
    auto claimed = take_name("renovando la concesión del nodo");
    if (!claimed) {
      if (!renew_failing_) events_->note(fill("clúster: {}", claimed.error().one_line()));
      renew_failing_ = true;
      return false;
    }
    if (claimed->count() == 0) {
      if (!name_lost_) {
        events_->note(
            fill("clúster: otro nodo ha tomado el nombre «{}» mientras esta concesión "
                 "estaba vencida; este nodo no lo recupera hasta que quede libre",
                 node()));
      }
      name_lost_ = true;
      return false;
    }
    if (renew_failing_ || name_lost_) events_->note("clúster: concesión del nodo renovada");
    renew_failing_ = name_lost_ = false;
    (void)run(kForgetOld, {}, "olvidando solicitudes antiguas");
    (void)run(kForgetDead, {}, "olvidando la presencia de nodos caídos");
    return true;
  }

  // After an outage of the database: the devices registered here meanwhile, written back; false
  // when the database did not answer.
  bool restore_presence() {
    const auto online = events_->online_here();
    std::string here;
    for (const auto& device : online) {
      if (!here.empty()) here += ',';
      here += device.device;
    }
    std::lock_guard lock(mutex_);
    // The devices that left meanwhile go first.
    if (auto kept = run(kKeepOnly, {Param::text(node()), Param::text(here)},
                        "devolviendo la presencia al clúster");
        !kept) {
      events_->note(fill("clúster: {}", kept.error().one_line()));
      return false;
    }
    for (const auto& device : online) {
      const Param features = device.features ? Param::text(*device.features) : Param{nullptr, 0, 0};
      auto restored = run(
          kRestore,
          {Param::text(device.device), Param::text(node()), Param::text(device.endpoint), features},
          "devolviendo la presencia al clúster");
      if (!restored) {
        events_->note(fill("clúster: {}", restored.error().one_line()));
        return false;
      }
    }
    events_->note(fill("clúster: base de datos de nuevo disponible; {} de este nodo {} otra vez",
                       count_of(online.size(), "dispositivo", "dispositivos"),
                       online.size() == 1 ? "anotado" : "anotados"));
    return true;
  }

  void deliver(const PGnotify& n) {
    // "<node> <address> <message>"
    const std::string_view text(n.extra ? n.extra : "");
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    Presence from{std::string(text.substr(0, first)),
                  {},
                  std::string(text.substr(first + 1, second - first - 1))};
    auto m = protocol::parse_msg(text.substr(second + 1));
    if (!m || !is_node_name(from.node)) {
      events_->note(fill("clúster: aviso ilegible en el canal de {}", node()));
      return;
    }
    if (m->type == "sustituida" && m->id) {
      events_->registered_elsewhere(*m->id);
    } else if (m->type == "incoming" && m->to_id && m->from_endpoint) {
      from.endpoint = *m->from_endpoint;
      events_->incoming(from, std::move(*m));
    }
  }

  asio::awaitable<void> listen_loop() {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    const auto tick = settings_.lease / 3;
    auto next_renewal = Clock::now() + tick;
    std::chrono::milliseconds pause = 500ms;
    bool was_down = !listener_;
    // After an outage the lease and the presence are written again, until the database takes
    // them (the first attempts may meet the pause of the other connection).
    bool catching_up = false;
    while (!stopping_) {
      if (!listener_) {
        if (auto listening = listen(); !listening) {
          if (!was_down) events_->note(fill("clúster: {}", listening.error().one_line()));
          was_down = true;
          drop_listener();
          wake_.expires_after(pause);
          pause = std::min<std::chrono::milliseconds>(pause * 2, 10s);
          co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        pause = 500ms;
        catching_up = catching_up || was_down;
        was_down = false;
        if (catching_up) next_renewal = Clock::now();
      }
      if (Clock::now() >= next_renewal) {
        // A lease that could not be renewed may have run out, and other nodes then forget
        // this one's devices: they are written again once it is renewed.
        const bool renewed = renew();
        if (!renewed) catching_up = true;
        if (renewed && catching_up) catching_up = !restore_presence();
        next_renewal =
            Clock::now() + (catching_up ? std::min<std::chrono::milliseconds>(tick, 250ms) : tick);
      }
      wake_.expires_at(next_renewal);
      co_await (socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::as_tuple(asio::use_awaitable)) ||
                wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (stopping_) break;
      if (PQconsumeInput(listener_.get()) == 0) {
        events_->note(fill("clúster: se perdió la conexión de avisos: {}",
                           pg::one_line(PQerrorMessage(listener_.get()))));
        drop_listener();
        was_down = true;
        continue;
      }
      while (PGnotify* n = PQnotifies(listener_.get())) {
        deliver(*n);
        PQfreemem(n);
      }
    }
    drop_listener();
  }

  const std::string conninfo_;
  const ClusterSettings settings_;
  const std::string incarnation_;
  const std::string lease_ms_;

  std::mutex mutex_;
  pg::Connection queries_;
  std::atomic<bool> reachable_{true};

  // The cluster's thread's own.
  ClusterEvents* events_ = nullptr;
  asio::io_context io_;
  asio::steady_timer wake_{io_};
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> listener_{nullptr, PQfinish};
  std::optional<asio::posix::stream_descriptor> socket_;
  bool stopping_ = false;
  bool started_ = false;
  bool stopped_ = false;
  bool renew_failing_ = false;
  bool name_lost_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Cluster>> join_postgres_cluster(const std::string& conninfo,
                                                       const ClusterSettings& settings) {
  if (!is_node_name(settings.node)) {
    return fail(fill("nombre de nodo no válido: «{}» (letras, cifras, '-' y '_', hasta 40)",
                     settings.node));
  }
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  auto conn = pg::open(conninfo);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const pg::Schema schema{"cluster_schema_version", kClusterMigrations, kClusterMigrationLock,
                          "preparando las tablas del clúster", newer_cluster_schema};
  auto ready = pg::bring_up_to_date(conn->get(), schema);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto cluster = std::make_unique<PostgresCluster>(conninfo, settings);
  if (auto adopted = cluster->adopt(std::move(*conn)); !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  if (auto claimed = cluster->claim(); !claimed) return std::unexpected(std::move(claimed.error()));
  cluster->set_upgraded(*ready);
  return std::unique_ptr<Cluster>(std::move(cluster));
}

}  // namespace kalondra::rendezvous
