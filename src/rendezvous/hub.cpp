#include "rendezvous/hub.h"

#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/fill.h"
#include "base/net_address.h"
#include "rendezvous/log.h"

namespace kalondra::rendezvous {
namespace {

// The address part of an endpoint as a connection gives it ("ip:port", "[ip]:port").
std::string address_of(std::string_view endpoint) {
  auto hp = net::parse_host_port(endpoint);
  return hp ? hp->host : std::string(endpoint);
}

Refusal database_error(const Error& e) { return refusals::database(e.kind() == ErrorKind::Io); }

ConnectShares shares_of(const Limits& l) {
  ConnectShares shares;
  shares.per_requester = l.connects_per_requester;
  shares.per_pair = l.connects_per_pair;
  shares.per_address = l.connects_per_address;
  shares.per_address_to_target = l.connects_per_address_to_target;
  shares.per_target = l.connects_per_target;
  shares.reserved_per_address = l.reserved_connects_per_address;
  shares.remember_sessions = l.remember_sessions;
  return shares;
}

}  // namespace

Hub::Hub(Registry& registry, const Clock& clock, Limits limits, LogSink log, Metrics* metrics)
    : registry_(registry),
      clock_(clock),
      limits_(limits),
      log_(std::move(log)),
      own_metrics_(metrics ? nullptr : std::make_unique<Metrics>()),
      metrics_(metrics ? *metrics : *own_metrics_),
      tickets_(limits_),
      requests_(limits_),
      budget_(shares_of(limits_)) {}

Hub::~Hub() = default;

void Hub::join_cluster(Cluster& cluster) { cluster_ = &cluster; }

void Hub::log(std::string_view line) const {
  if (log_) log_(line);
}

ConnectionId Hub::new_connection_id() {
  std::lock_guard lock(mutex_);
  return next_conn_++;
}

void Hub::tell_superseded(Outbox& outbox) {
  protocol::Msg notice;
  notice.type = "error";
  notice.code = "sustituida";
  notice.message =
      "este dispositivo se ha registrado desde otra conexión; esta ya no recibe avisos";
  outbox.push(std::move(notice));
}

// --- presence ---

Answer<std::string> Hub::register_device(ConnectionId conn, const PublicKey& key,
                                         std::string endpoint, std::shared_ptr<Outbox> outbox) {
  auto known = registry_.known_id(key);
  if (!known) {
    log(fill("registro fallido desde {}: {}", endpoint, known.error().one_line()));
    return std::unexpected(database_error(known.error()));
  }
  if (!*known) {
    // A new device ID costs a row kept for good: one address only gets so many a minute.
    std::lock_guard lock(mutex_);
    if (!requests_.admit_new_device(network_of(address_of(endpoint)), clock_.now())) {
      metrics_.refused(Limit::NewDevicesPerAddress);
      log(fill("registro de un dispositivo nuevo desde {} rechazado: más de {} por minuto",
               endpoint, limits_.new_devices_per_address));
      return std::unexpected(refusals::too_many_new_devices());
    }
  }
  auto id = registry_.id_for_key(key);
  if (!id) {
    log(fill("registro fallido desde {}: {}", endpoint, id.error().one_line()));
    return std::unexpected(database_error(id.error()));
  }
  std::shared_ptr<Outbox> superseded;
  {
    std::lock_guard presence(presence_mutex_);
    if (cluster_) {
      if (auto arrived = cluster_->arrive(*id, endpoint); !arrived) {
        log(fill("registro fallido desde {}: {}", endpoint, arrived.error().one_line()));
        return std::unexpected(database_error(arrived.error()));
      }
    }
    std::lock_guard lock(mutex_);
    superseded = devices_.add(conn, {*id, key, endpoint, std::move(outbox), std::nullopt});
  }
  if (superseded) tell_superseded(*superseded);
  log(fill("registrado {} desde {}", *id, endpoint));
  return *id;
}

void Hub::disconnect(ConnectionId conn) {
  std::vector<std::shared_ptr<RelayEnd>> abandoned;
  std::optional<OnlineDevices::Removed> removed;
  std::lock_guard presence(presence_mutex_);
  {
    std::lock_guard lock(mutex_);
    removed = devices_.remove(conn);
    if (!removed) return;
    requests_.forget(conn);
    abandoned = tickets_.drop_connection(conn);
  }
  if (removed->was_online && cluster_) {
    // When this fails, the node writes its presence anew once the database is back.
    if (auto gone = cluster_->leave(removed->device); !gone) {
      log(fill("desconexión de {} sin anotar en el clúster: {}", removed->device,
               gone.error().one_line()));
    }
  }
  log(fill("desconectado {}", removed->device));
  for (auto& end : abandoned) end->abandon(std::string(abandoned::kPartnerLeft));
}

void Hub::offer_features(ConnectionId conn, std::string features) {
  std::lock_guard presence(presence_mutex_);
  std::optional<std::string> device;
  {
    std::lock_guard lock(mutex_);
    device = devices_.offer_features(conn, features);
  }
  if (!device || !cluster_) return;  // superseded: nobody asks here
  if (auto offered = cluster_->offer(*device, features); !offered) {
    // Connecting still works; its peers then only learn no list, as from another server.
    log(fill("funciones de {} no anotadas en el clúster: {}", *device, offered.error().one_line()));
  }
}

void Hub::registered_elsewhere(const std::string& device) {
  std::shared_ptr<Outbox> superseded;
  {
    std::lock_guard lock(mutex_);
    superseded = devices_.take_offline(device);
  }
  if (!superseded) return;
  tell_superseded(*superseded);
  log(fill("{} se ha registrado en otro nodo", device));
}

std::vector<OnlineHere> Hub::online_here() {
  std::lock_guard lock(mutex_);
  return devices_.list();
}

std::size_t Hub::devices_online() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

// --- look-ups ---

Answer<LookupResult> Hub::lookup(ConnectionId conn, std::string_view target_id) {
  std::string asker;
  {
    std::lock_guard lock(mutex_);
    const auto* reg = devices_.find(conn);
    if (!reg) return std::unexpected(refusals::not_registered());
    asker = reg->device;
    const std::string address = address_of(reg->endpoint);
    if (auto refused = requests_.admit_lookup(conn, address, clock_.now())) {
      metrics_.refused(refused->limit);
      if (refused->log_now) {
        log(fill("consultas de {} ({}) limitadas: más de {} por minuto", asker, address,
                 refused->share));
      }
      return std::unexpected(refusals::too_many_lookups());
    }
    metrics_.lookup_served();
  }
  // Text that is not a device ID never reaches the database.
  std::optional<Device> device;
  if (is_device_id(target_id)) {
    auto found = registry_.find(target_id);
    if (!found) {
      log(fill("consulta de {} fallida: {}", asker, found.error().one_line()));
      return std::unexpected(database_error(found.error()));
    }
    device = std::move(*found);
  }
  if (!device) return std::unexpected(refusals::unknown_device());
  LookupResult result;
  {
    std::lock_guard lock(mutex_);
    if (const auto* here = devices_.online(device->id)) {
      result.online = true;
      result.endpoint = here->endpoint;
      return result;
    }
  }
  if (cluster_) {
    auto there = cluster_->where(device->id);
    if (!there) {
      log(fill("consulta de {} fallida: {}", asker, there.error().one_line()));
      return std::unexpected(database_error(there.error()));
    }
    if (*there) {
      result.online = true;
      result.endpoint = (*there)->endpoint;
    }
  }
  return result;
}

// --- connect requests ---

Refusal Hub::refused_connect(const std::string& requester, std::string_view target_id,
                             Refusal r) const {
  log(fill("conexión de {} a {} rechazada: {}", requester,
           is_device_id(target_id) ? std::string(target_id) : std::string("(ID no válido)"),
           r.message));
  return r;
}

Refusal Hub::connect_refusal(Limit kind, const std::string& target) {
  metrics_.refused(kind);
  if (kind != Limit::ConnectsPerTarget) return refusals::too_many_connects();
  return refusals::target_swamped(target);
}

std::optional<Refusal> Hub::relay_refusal(const std::string& requester, const std::string& target,
                                          bool target_here) {
  // Relays waiting for a partner give way to newer ones (see TicketBook); joined ones count.
  if (tickets_.joined_relays(requester) >= limits_.relays_per_device) {
    metrics_.refused(Limit::RelaysPerDevice);
    return refusals::too_many_relays(limits_.relays_per_device);
  }
  // A target at another node counts its relays there, when they open.
  if (target_here && tickets_.joined_relays(target) >= limits_.relays_per_device) {
    metrics_.refused(Limit::RelaysPerDevice);
    return refusals::too_many_relays_at(target, limits_.relays_per_device);
  }
  return std::nullopt;
}

Answer<Hub::Requester> Hub::requester_of(ConnectionId conn) const {
  std::lock_guard lock(mutex_);
  const auto* reg = devices_.find(conn);
  if (!reg) return std::unexpected(refusals::not_registered());
  return Requester{reg->device, network_of(address_of(reg->endpoint))};
}

Answer<Device> Hub::find_target(const std::string& requester, std::string_view target_id) {
  if (target_id == requester) {
    return std::unexpected(refused_connect(requester, target_id, refusals::same_device()));
  }
  if (!is_device_id(target_id)) {
    return std::unexpected(refused_connect(requester, target_id, refusals::unknown_device()));
  }
  auto found = registry_.find(target_id);
  if (!found) {
    log(fill("conexión de {} fallida: {}", requester, found.error().one_line()));
    return std::unexpected(database_error(found.error()));
  }
  if (!*found) {
    return std::unexpected(refused_connect(requester, target_id, refusals::unknown_device()));
  }
  return std::move(**found);
}

Answer<std::optional<Presence>> Hub::cluster_admission(const Requester& from,
                                                       const Device& target) {
  bool here = false;
  {
    std::lock_guard lock(mutex_);
    here = devices_.is_online(target.id);
    if (auto r = relay_refusal(from.device, target.id, here)) {
      return std::unexpected(refused_connect(from.device, target.id, std::move(*r)));
    }
  }
  // The database is asked without the lock held; what it answered is checked again later.
  std::optional<Presence> elsewhere;
  if (!here) {
    auto there = cluster_->where(target.id);
    if (!there) {
      log(fill("conexión de {} fallida: {}", from.device, there.error().one_line()));
      return std::unexpected(database_error(there.error()));
    }
    if (!*there) {
      return std::unexpected(refused_connect(from.device, target.id, refusals::offline(target.id)));
    }
    elsewhere = std::move(*there);
  }
  ConnectPlan plan;
  {
    std::lock_guard lock(mutex_);
    plan = budget_.plan(from.device, from.network, target.id, clock_.now());
  }
  auto limited =
      admit(plan, [&](std::span<const ClusterWindow> windows) { return cluster_->take(windows); });
  if (!limited) {
    log(fill("conexión de {} fallida: {}", from.device, limited.error().one_line()));
    return std::unexpected(database_error(limited.error()));
  }
  if (*limited) {
    return std::unexpected(
        refused_connect(from.device, target.id, connect_refusal(**limited, target.id)));
  }
  return elsewhere;
}

Answer<ConnectGrant> Hub::connect(ConnectionId conn, std::string_view target_id) {
  auto from = requester_of(conn);
  if (!from) return std::unexpected(std::move(from.error()));
  auto refused = [&](Refusal r) {
    return std::unexpected(refused_connect(from->device, target_id, std::move(r)));
  };
  // Both steps log what they refuse, and the database's failures.
  auto target = find_target(from->device, target_id);
  if (!target) return std::unexpected(std::move(target.error()));

  // With a cluster: where the target is, and the limits counted on every node.
  std::optional<Presence> elsewhere;
  if (cluster_) {
    auto admitted = cluster_admission(*from, *target);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    elsewhere = std::move(*admitted);
  }

  ConnectGrant grant;
  protocol::Msg incoming;
  std::shared_ptr<Outbox> target_outbox;
  {
    std::lock_guard lock(mutex_);
    const auto* reg = devices_.find(conn);
    if (!reg) return std::unexpected(refusals::not_registered());
    ConnectionId target_conn = 0;
    const auto* here = devices_.online(target->id, &target_conn);
    if (!here && !elsewhere) return refused(refusals::offline(target->id));
    if (here) elsewhere.reset();
    const TimePoint now = clock_.now();
    if (!cluster_) {
      if (auto r = relay_refusal(from->device, target->id, true)) return refused(std::move(*r));
      const ConnectPlan plan = budget_.plan(from->device, from->network, target->id, now);
      auto limited = admit(plan, [&](std::span<const ClusterWindow> windows) {
        return Result<std::optional<std::size_t>>(budget_.take(windows, now));
      });
      if (limited && *limited) return refused(connect_refusal(**limited, target->id));
    }

    grant.ticket = tickets_.issue({conn, from->device, std::nullopt},
                                  {target_conn, target->id, elsewhere}, now);
    grant.to_id = target->id;
    grant.to_pubkey = base64::encode(target->pubkey);
    grant.to_endpoint = elsewhere ? elsewhere->endpoint : here->endpoint;
    // Each end learns the other's list only when both sent one: an end whose list has not
    // arrived yet (it is sent after "registered") must not leave the two ends of one session
    // with different views of whether a feature is on.
    const std::optional<std::string>& target_features =
        elsewhere ? elsewhere->features : here->features;
    const bool both_offered = target_features && reg->features;
    if (both_offered) grant.to_features = target_features;

    incoming.type = "incoming";
    incoming.from_id = from->device;
    incoming.from_pubkey = base64::encode(reg->key);
    incoming.ticket = grant.ticket;
    incoming.from_endpoint = reg->endpoint;
    if (both_offered) incoming.features = reg->features;
    if (here) target_outbox = here->outbox;
  }
  if (target_outbox) {
    target_outbox->push(std::move(incoming));
  } else {
    incoming.to_id = grant.to_id;
    if (auto sent = cluster_->send_incoming(elsewhere->node, incoming); !sent) {
      log(fill("conexión de {} fallida: {}", from->device, sent.error().one_line()));
      std::shared_ptr<RelayEnd> dropped;
      {
        std::lock_guard lock(mutex_);
        dropped = tickets_.cancel(grant.ticket);
      }
      if (dropped) dropped->abandon(std::string(abandoned::kNotTold));
      return std::unexpected(database_error(sent.error()));
    }
  }
  log(fill("conexión de {} a {}{}: ticket {}", from->device, grant.to_id,
           elsewhere ? fill(" (en el nodo {})", elsewhere->node) : std::string(),
           short_secret(grant.ticket)));
  return grant;
}

void Hub::incoming(const Presence& from, protocol::Msg m) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    if (!m.to_id || !m.ticket || !m.from_id) return;
    ConnectionId target_conn = 0;
    const auto* here = devices_.online(*m.to_id, &target_conn);
    if (!here || !tickets_.accept_from_node(*m.ticket, {0, *m.from_id, from},
                                            {target_conn, *m.to_id, std::nullopt}, clock_.now())) {
      return;
    }
    outbox = here->outbox;
  }
  log(fill("conexión de {} (en el nodo {}) a {}: ticket {}", *m.from_id, from.node, *m.to_id,
           short_secret(*m.ticket)));
  m.to_id.reset();
  outbox->push(std::move(m));
}

// --- relays ---

Answer<RelayJoin> Hub::finish_open(TicketBook::Opened opened, std::string_view ticket,
                                   const std::string& via) {
  if (opened.joined) {
    // Devices whose relay was joined skip the stranger budgets from now on.
    std::lock_guard lock(mutex_);
    budget_.remember_session(opened.answer->device, opened.answer->partner_device, clock_.now());
  }
  if (opened.expired) opened.expired->abandon(std::string(abandoned::kTicketExpired));
  if (opened.given_way) opened.given_way->abandon(std::string(abandoned::kGivenWay));
  if (!opened.answer) {
    log(fill("túnel{} rechazado (ticket {}): {}", via, short_secret(ticket),
             opened.answer.error().message));
  }
  return std::move(opened.answer);
}

Answer<RelayJoin> Hub::open_relay(ConnectionId conn, std::string_view ticket,
                                  std::shared_ptr<RelayEnd> end) {
  TicketBook::Opened opened;
  {
    std::lock_guard lock(mutex_);
    opened = tickets_.open(conn, ticket, std::move(end), clock_.now());
    if (opened.relay_limit) metrics_.refused(Limit::RelaysPerDevice);
  }
  return finish_open(std::move(opened), ticket, "");
}

Answer<RelayJoin> Hub::open_relay_from_node(const std::string& from_node, std::string_view ticket,
                                            const std::string& device,
                                            std::shared_ptr<RelayEnd> end) {
  TicketBook::Opened opened;
  {
    std::lock_guard lock(mutex_);
    opened = tickets_.open_from_node(from_node, ticket, device, std::move(end), clock_.now());
  }
  return finish_open(std::move(opened), ticket, fill(" desde el nodo {}", from_node));
}

void Hub::close_relay(const std::string& device) {
  std::lock_guard lock(mutex_);
  tickets_.close_relay(device);
}

unsigned Hub::open_relays(const std::string& device) const {
  std::lock_guard lock(mutex_);
  return tickets_.relays(device);
}

void Hub::clear() {
  std::lock_guard lock(mutex_);
  tickets_.clear();
}

// --- upkeep ---

void Hub::forget_unseen(std::chrono::seconds age) {
  std::vector<std::string> online;
  {
    std::lock_guard lock(mutex_);
    online = devices_.devices();
  }
  const auto now = std::chrono::system_clock::now();
  const auto cutoff =
      std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
  auto touched = registry_.touch(online);
  auto forgotten = touched ? registry_.forget_unseen_since(cutoff)
                           : Result<std::uint64_t>(std::unexpected(touched.error()));
  if (!forgotten) {
    log(fill("no se pudo podar el registro: {}", forgotten.error().one_line()));
    return;
  }
  log(fill("registro podado: {} sin registrarse en {} {}",
           count_of(*forgotten, "dispositivo", "dispositivos"),
           count_of(static_cast<std::uint64_t>(age.count() / 86400), "día", "días"),
           *forgotten == 1 ? "olvidado" : "olvidados"));
}

void Hub::sweep() {
  TicketBook::Swept swept;
  RequestLimits::Tally tally;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_.now();
    swept = tickets_.sweep(now);
    budget_.sweep(now);
    tally = requests_.sweep(now);
  }
  for (const auto& line : swept.lines) log(line);
  if (tally.served > 0 || tally.refused > 0) {
    log(fill("consultas desde el último recuento: {} atendidas, {} rechazadas por límite",
             tally.served, tally.refused));
  }
  for (auto& end : swept.expired) end->abandon(std::string(abandoned::kTicketExpired));
  for (auto& [end, why] : swept.gave_up) end->abandon(std::move(why));
}

}  // namespace kalondra::rendezvous
