#include "rendezvous/hub.h"

#include <sodium.h>

#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/fill.h"
#include "rendezvous/log.h"

namespace kalondra::rendezvous {
namespace {

using Counts = std::unordered_map<std::string, unsigned>;

unsigned count_of(const Counts& counts, const std::string& device) {
  auto it = counts.find(device);
  return it == counts.end() ? 0u : it->second;
}

// One fewer for `device`; a count that reaches zero leaves the map.
void count_down(Counts& counts, const std::string& device) {
  auto it = counts.find(device);
  if (it != counts.end() && it->second > 0 && --it->second == 0) counts.erase(it);
}

Refusal refuse(std::string code, std::string message) {
  return Refusal{std::move(code), std::move(message)};
}

constexpr const char* kSupersededMessage =
    "este dispositivo se ha registrado desde otra conexión; esta ya no recibe avisos";

constexpr const char* kJoinedMessage =
    "el ticket ya se ha usado: su túnel ya está abierto; para otra sesión, pide una conexión "
    "nueva";

Refusal internal_error() { return refuse("interno", "error interno del servidor"); }

// What needs the database while it cannot be reached.
Refusal database_error(const Error& e) {
  if (e.kind() == ErrorKind::Io) {
    return refuse("interno",
                  "la base de datos del servidor no responde; inténtalo dentro de unos segundos");
  }
  return internal_error();
}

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

std::string short_secret(std::string_view secret) {
  return std::string(secret.substr(0, 6)) + "…";
}

Hub::Hub(Registry& registry, const Clock& clock, Limits limits, LogSink log, Metrics* metrics)
    : registry_(registry), clock_(clock), limits_(limits), log_(std::move(log)),
      own_metrics_(metrics ? nullptr : std::make_unique<Metrics>()),
      metrics_(metrics ? *metrics : *own_metrics_), budget_(shares_of(limits_)) {}

Hub::~Hub() = default;

void Hub::join_cluster(Cluster& cluster) { cluster_ = &cluster; }

void Hub::log(std::string_view line) const {
  if (log_) log_(line);
}

ConnectionId Hub::new_connection_id() {
  std::lock_guard lock(mutex_);
  return next_conn_++;
}

std::string Hub::new_ticket() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string address_of(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon != std::string_view::npos) endpoint = endpoint.substr(0, colon);
  if (endpoint.size() >= 2 && endpoint.front() == '[' && endpoint.back() == ']') {
    endpoint = endpoint.substr(1, endpoint.size() - 2);
  }
  return std::string(endpoint);
}

void Hub::prune(Window& w, TimePoint now) const {
  while (!w.empty() && now - w.front() >= std::chrono::minutes(1)) w.pop_front();
}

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
    const TimePoint now = clock_.now();
    Window& minted = new_devices_by_address_[network_of(address_of(endpoint))];
    prune(minted, now);
    if (minted.size() >= limits_.new_devices_per_address) {
      metrics_.refused(Limit::NewDevicesPerAddress);
      log(fill("registro de un dispositivo nuevo desde {} rechazado: más de {} por minuto",
               endpoint, limits_.new_devices_per_address));
      return std::unexpected(refuse(
          "limite", "demasiados dispositivos nuevos desde esta dirección; espera un minuto"));
    }
    minted.push_back(now);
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
    registered_[conn] = Registered{*id, key, endpoint, std::move(outbox)};
    auto [it, fresh] = online_.try_emplace(*id, conn);
    if (!fresh && it->second != conn) {
      auto old = registered_.find(it->second);
      if (old != registered_.end()) superseded = old->second.outbox;
      it->second = conn;
    }
  }
  if (superseded) {
    protocol::Msg notice;
    notice.type = "error";
    notice.code = "sustituida";
    notice.message = kSupersededMessage;
    superseded->push(std::move(notice));
  }
  log(fill("registrado {} desde {}", *id, endpoint));
  return *id;
}

std::shared_ptr<RelayEnd> Hub::drop_ticket(Tickets::iterator it) {
  auto waiting = std::move(it->second.waiting);
  if (waiting) {
    for (int side = 0; side < 2; ++side) {
      // The waiting end is the side that used the ticket; it no longer holds a relay (one that
      // came from another node was never counted here).
      if (it->second.used[side] && !it->second.used[1 - side] && !it->second.node[side]) {
        count_down(relays_, it->second.device[side]);
        count_down(waiting_, it->second.device[side]);
      }
    }
  }
  tickets_.erase(it);
  return waiting;
}

std::shared_ptr<RelayEnd> Hub::spend_ticket(Tickets::iterator it, Refusal why) {
  spent_.insert_or_assign(it->first,
                          Spent{{it->second.conn[0], it->second.conn[1]}, it->second.issued,
                                std::move(why)});
  return drop_ticket(it);
}

std::shared_ptr<RelayEnd> Hub::drop_oldest_waiting(const std::string& device) {
  auto oldest = tickets_.end();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    const Ticket& t = it->second;
    if (!t.waiting) continue;
    const int side = t.used[0] ? 0 : 1;
    if (t.device[side] != device) continue;
    if (oldest == tickets_.end() || t.issued < oldest->second.issued) oldest = it;
  }
  return oldest == tickets_.end() ? nullptr : drop_ticket(oldest);
}

void Hub::disconnect(ConnectionId conn) {
  std::vector<std::shared_ptr<RelayEnd>> abandoned;
  std::string device;
  std::lock_guard presence(presence_mutex_);
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    auto reg = registered_.find(conn);
    if (reg == registered_.end()) return;
    device = reg->second.device;
    auto on = online_.find(device);
    if (on != online_.end() && on->second == conn) {
      online_.erase(on);
      left = true;
    }
    registered_.erase(reg);
    lookups_by_conn_.erase(conn);
    lookup_refusal_logged_.erase(conn);
    for (auto it = tickets_.begin(); it != tickets_.end();) {
      auto next = std::next(it);
      if (it->second.conn[0] == conn || it->second.conn[1] == conn) {
        if (auto end = drop_ticket(it)) abandoned.push_back(std::move(end));
      }
      it = next;
    }
  }
  if (left && cluster_) {
    // When this fails, the node writes its presence anew once the database is back.
    if (auto gone = cluster_->leave(device); !gone) {
      log(fill("desconexión de {} sin anotar en el clúster: {}", device, gone.error().one_line()));
    }
  }
  log(fill("desconectado {}", device));
  for (auto& end : abandoned) end->abandon("el otro dispositivo se ha desconectado");
}

Answer<LookupResult> Hub::lookup(ConnectionId conn, std::string_view target_id) {
  std::string asker;
  {
    std::lock_guard lock(mutex_);
    auto reg = registered_.find(conn);
    if (reg == registered_.end()) {
      return std::unexpected(refuse("no_registrado", "primero hay que registrarse"));
    }
    asker = reg->second.device;
    const TimePoint now = clock_.now();
    const std::string address = address_of(reg->second.endpoint);
    Window& mine = lookups_by_conn_[conn];
    Window& from_there = lookups_by_address_[address];
    prune(mine, now);
    prune(from_there, now);
    if (mine.size() >= limits_.lookups_per_connection ||
        from_there.size() >= limits_.lookups_per_address) {
      ++lookups_refused_;
      metrics_.refused(mine.size() >= limits_.lookups_per_connection
                           ? Limit::LookupsPerConnection
                           : Limit::LookupsPerAddress);
      // One line per connection and minute, however fast it keeps asking.
      auto logged = lookup_refusal_logged_.find(conn);
      if (logged == lookup_refusal_logged_.end() ||
          now - logged->second >= std::chrono::minutes(1)) {
        lookup_refusal_logged_[conn] = now;
        log(fill("consultas de {} ({}) limitadas: más de {} por minuto", asker, address,
                 mine.size() >= limits_.lookups_per_connection ? limits_.lookups_per_connection
                                                               : limits_.lookups_per_address));
      }
      return std::unexpected(refuse("limite", "demasiadas consultas; espera un minuto"));
    }
    mine.push_back(now);
    from_there.push_back(now);
    ++lookups_served_;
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
  if (!device) return std::unexpected(refuse("desconocido", "dispositivo desconocido"));
  LookupResult result;
  {
    std::lock_guard lock(mutex_);
    auto on = online_.find(device->id);
    if (on != online_.end()) {
      result.online = true;
      result.endpoint = registered_.at(on->second).endpoint;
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

Refusal Hub::connect_refusal(Limit kind, const std::string& target) {
  metrics_.refused(kind);
  if (kind != Limit::ConnectsPerTarget) {
    return refuse("limite", "demasiadas solicitudes de conexión; espera un minuto");
  }
  return refuse("limite", fill("el dispositivo {} ha recibido demasiadas solicitudes de conexión; "
                               "inténtalo dentro de un minuto",
                               target));
}

Answer<ConnectGrant> Hub::connect(ConnectionId conn, std::string_view target_id) {
  auto refused = [&](const std::string& who, Refusal r) {
    log(fill("conexión de {} a {} rechazada: {}", who,
             is_device_id(target_id) ? std::string(target_id) : std::string("(ID no válido)"),
             r.message));
    return std::unexpected(std::move(r));
  };
  std::string requester, address;
  {
    std::lock_guard lock(mutex_);
    auto reg = registered_.find(conn);
    if (reg == registered_.end()) {
      return std::unexpected(refuse("no_registrado", "primero hay que registrarse"));
    }
    requester = reg->second.device;
    address = network_of(address_of(reg->second.endpoint));
  }
  if (target_id == requester) {
    return refused(requester,
                   refuse("mismo_dispositivo", "no se puede conectar un dispositivo consigo mismo"));
  }
  std::optional<Device> target;
  if (is_device_id(target_id)) {
    auto found = registry_.find(target_id);
    if (!found) {
      log(fill("conexión de {} fallida: {}", requester, found.error().one_line()));
      return std::unexpected(database_error(found.error()));
    }
    target = std::move(*found);
  }
  if (!target) {
    return refused(requester, refuse("desconocido", "dispositivo desconocido"));
  }

  // Relays waiting for a partner give way to newer ones (see open_relay); joined ones count.
  auto relays_of = [&](const std::string& d) {
    return count_of(relays_, d) - count_of(waiting_, d);
  };
  auto relay_refusal = [&](bool target_here) -> std::optional<Refusal> {
    if (relays_of(requester) >= limits_.relays_per_device) {
      metrics_.refused(Limit::RelaysPerDevice);
      return refuse("demasiados_tuneles",
                    fill("este dispositivo ya tiene {} túneles abiertos", limits_.relays_per_device));
    }
    // A target at another node counts its relays there, when they open.
    if (target_here && relays_of(target->id) >= limits_.relays_per_device) {
      metrics_.refused(Limit::RelaysPerDevice);
      return refuse("demasiados_tuneles", fill("el dispositivo {} ya tiene {} túneles abiertos",
                                               target->id, limits_.relays_per_device));
    }
    return std::nullopt;
  };

  // With a cluster: where the target is, and the limits counted on every node. The database is
  // asked without the lock held; what it answered is checked again below.
  std::optional<Presence> elsewhere;
  if (cluster_) {
    bool here = false;
    {
      std::lock_guard lock(mutex_);
      here = online_.contains(target->id);
      if (auto r = relay_refusal(here)) return refused(requester, std::move(*r));
    }
    if (!here) {
      auto there = cluster_->where(target->id);
      if (!there) {
        log(fill("conexión de {} fallida: {}", requester, there.error().one_line()));
        return std::unexpected(database_error(there.error()));
      }
      if (!*there) {
        return refused(requester, refuse("desconectado",
                                         fill("el dispositivo {} no está conectado", target->id)));
      }
      elsewhere = std::move(*there);
    }
    ConnectPlan plan;
    {
      std::lock_guard lock(mutex_);
      plan = budget_.plan(requester, address, target->id, clock_.now());
    }
    auto limited = admit(plan, [&](std::span<const ClusterWindow> windows) {
      return cluster_->take(windows);
    });
    if (!limited) {
      log(fill("conexión de {} fallida: {}", requester, limited.error().one_line()));
      return std::unexpected(database_error(limited.error()));
    }
    if (*limited) return refused(requester, connect_refusal(**limited, target->id));
  }

  ConnectGrant grant;
  protocol::Msg incoming;
  std::shared_ptr<Outbox> target_outbox;
  {
    std::lock_guard lock(mutex_);
    auto reg = registered_.find(conn);
    if (reg == registered_.end()) {
      return std::unexpected(refuse("no_registrado", "primero hay que registrarse"));
    }
    auto on = online_.find(target->id);
    if (on == online_.end() && !elsewhere) {
      return refused(requester, refuse("desconectado",
                                       fill("el dispositivo {} no está conectado", target->id)));
    }
    if (on != online_.end()) elsewhere.reset();
    const TimePoint now = clock_.now();
    if (!cluster_) {
      if (auto r = relay_refusal(true)) return refused(requester, std::move(*r));
      const ConnectPlan plan = budget_.plan(requester, address, target->id, now);
      auto limited = admit(plan, [&](std::span<const ClusterWindow> windows) {
        return Result<std::optional<std::size_t>>(budget_.take(windows, now));
      });
      if (limited && *limited) return refused(requester, connect_refusal(**limited, target->id));
    }

    std::string ticket = new_ticket();
    while (tickets_.contains(ticket)) ticket = new_ticket();
    Ticket& t = tickets_[ticket];
    t.conn[0] = conn;
    t.conn[1] = elsewhere ? 0 : on->second;
    t.device[0] = requester;
    t.device[1] = target->id;
    t.node[1] = elsewhere;
    t.issued = now;

    grant.to_id = target->id;
    grant.to_pubkey = base64::encode(target->pubkey);
    grant.to_endpoint = elsewhere ? elsewhere->endpoint : registered_.at(on->second).endpoint;
    grant.ticket = ticket;
    // Each end learns the other's list only when both sent one: an end whose list has not
    // arrived yet (it is sent after "registered") must not leave the two ends of one session
    // with different views of whether a feature is on.
    const std::optional<std::string>& target_features =
        elsewhere ? elsewhere->features : registered_.at(on->second).features;
    const bool both_offered = target_features && reg->second.features;
    if (both_offered) grant.to_features = target_features;

    incoming.type = "incoming";
    incoming.from_id = requester;
    incoming.from_pubkey = base64::encode(reg->second.key);
    incoming.ticket = ticket;
    incoming.from_endpoint = reg->second.endpoint;
    if (both_offered) incoming.features = reg->second.features;
    if (!elsewhere) target_outbox = registered_.at(on->second).outbox;
  }
  if (target_outbox) {
    target_outbox->push(std::move(incoming));
  } else {
    incoming.to_id = grant.to_id;
    if (auto sent = cluster_->send_incoming(elsewhere->node, incoming); !sent) {
      log(fill("conexión de {} fallida: {}", requester, sent.error().one_line()));
      std::shared_ptr<RelayEnd> dropped;
      {
        std::lock_guard lock(mutex_);
        if (auto it = tickets_.find(grant.ticket); it != tickets_.end()) dropped = drop_ticket(it);
      }
      if (dropped) dropped->abandon("no se pudo avisar al otro dispositivo");
      return std::unexpected(database_error(sent.error()));
    }
  }
  log(fill("conexión de {} a {}{}: ticket {}", requester, grant.to_id,
           elsewhere ? fill(" (en el nodo {})", elsewhere->node) : std::string(),
           short_secret(grant.ticket)));
  return grant;
}

void Hub::incoming(const Presence& from, protocol::Msg m) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    auto on = m.to_id ? online_.find(*m.to_id) : online_.end();
    if (on == online_.end() || !m.ticket || !m.from_id || tickets_.contains(*m.ticket)) return;
    Ticket& t = tickets_[*m.ticket];
    t.conn[0] = 0;
    t.conn[1] = on->second;
    t.device[0] = *m.from_id;
    t.device[1] = *m.to_id;
    t.node[0] = from;
    t.issued = clock_.now();
    outbox = registered_.at(on->second).outbox;
  }
  log(fill("conexión de {} (en el nodo {}) a {}: ticket {}", *m.from_id, from.node, *m.to_id,
           short_secret(*m.ticket)));
  m.to_id.reset();
  outbox->push(std::move(m));
}

void Hub::registered_elsewhere(const std::string& device) {
  std::shared_ptr<Outbox> superseded;
  {
    std::lock_guard lock(mutex_);
    auto on = online_.find(device);
    if (on == online_.end()) return;
    superseded = registered_.at(on->second).outbox;
    online_.erase(on);
  }
  protocol::Msg notice;
  notice.type = "error";
  notice.code = "sustituida";
  notice.message = kSupersededMessage;
  superseded->push(std::move(notice));
  log(fill("{} se ha registrado en otro nodo", device));
}

std::vector<OnlineHere> Hub::online_here() {
  std::lock_guard lock(mutex_);
  std::vector<OnlineHere> online;
  online.reserve(online_.size());
  for (const auto& [device, conn] : online_) {
    const Registered& r = registered_.at(conn);
    online.push_back({device, r.endpoint, r.features});
  }
  return online;
}

void Hub::offer_features(ConnectionId conn, std::string features) {
  std::string device;
  {
    std::lock_guard presence(presence_mutex_);
    {
      std::lock_guard lock(mutex_);
      auto reg = registered_.find(conn);
      if (reg == registered_.end()) return;
      reg->second.features = features;
      auto on = online_.find(reg->second.device);
      if (on == online_.end() || on->second != conn) return;  // superseded: nobody asks here
      device = reg->second.device;
    }
    if (cluster_) {
      if (auto offered = cluster_->offer(device, features); !offered) {
        // Connecting still works; its peers then only learn no list, as from another server.
        log(fill("funciones de {} no anotadas en el clúster: {}", device,
                 offered.error().one_line()));
      }
    }
  }
}

Answer<Hub::Tickets::iterator> Hub::live_ticket(std::string_view text,
                                               std::shared_ptr<RelayEnd>& expired) {
  auto it = tickets_.find(std::string(text));
  if (it == tickets_.end()) {
    return std::unexpected(refuse("ticket_no_valido", "ticket desconocido, caducado o ya usado"));
  }
  if (clock_.now() - it->second.issued >= limits_.ticket_lifetime) {
    expired = drop_ticket(it);
    return std::unexpected(refuse("ticket_caducado", "el ticket ha caducado"));
  }
  return it;
}

Answer<RelayJoin> Hub::open_relay(ConnectionId conn, std::string_view ticket_text,
                                  std::shared_ptr<RelayEnd> end) {
  std::shared_ptr<RelayEnd> expired, given_way;
  Answer<RelayJoin> answer;
  {
    std::lock_guard lock(mutex_);
    auto found = live_ticket(ticket_text, expired);
    auto spent = found ? spent_.end() : spent_.find(std::string(ticket_text));
    if (spent != spent_.end() && (spent->second.conn[0] == conn || spent->second.conn[1] == conn) &&
        clock_.now() - spent->second.issued < limits_.ticket_lifetime) {
      // Said to this stream alone; whatever that ticket opened goes on untouched.
      answer = std::unexpected(spent->second.why);
    } else if (!found) {
      answer = std::unexpected(std::move(found.error()));
    } else {
      auto it = *found;
      Ticket& t = it->second;
      int side = t.conn[0] == conn ? 0 : t.conn[1] == conn ? 1 : -1;
      if (side < 0) {
        answer = std::unexpected(refuse("ticket_no_valido", "el ticket no es de esta conexión"));
      } else if (t.used[side]) {
        answer = std::unexpected(refuse("ticket_usado", "el ticket ya se ha usado"));
      } else {
        const std::string device = t.device[side];
        // At the limit, the end that has waited longest for its partner gives way: a flood of
        // requests that never come to a relay must not lock out the one that does.
        if (count_of(relays_, device) >= limits_.relays_per_device) {
          given_way = drop_oldest_waiting(device);
        }
        unsigned& count = relays_[device];
        if (count >= limits_.relays_per_device) {
          metrics_.refused(Limit::RelaysPerDevice);
          answer = std::unexpected(refuse("demasiados_tuneles",
                                          fill("este dispositivo ya tiene {} túneles abiertos",
                                               limits_.relays_per_device)));
        } else {
          ++count;
          t.used[side] = true;
          answer = RelayJoin{t.device[side], t.device[1 - side], nullptr};
          if (side == 1 && t.node[0]) {
            // The requester's end waits at its own node: this one goes there.
            answer->pipe_to = t.node[0];
            budget_.remember_session(t.device[0], t.device[1], clock_.now());
            spend_ticket(it, refuse("ticket_usado", kJoinedMessage));
          } else if (t.waiting) {
            if (t.node[1 - side]) {
              answer->partner_remote = true;
            } else {
              count_down(waiting_, t.device[1 - side]);
            }
            answer->partner = std::move(t.waiting);
            budget_.remember_session(t.device[0], t.device[1], clock_.now());
            spend_ticket(it, refuse("ticket_usado", kJoinedMessage));
          } else {
            t.waiting = std::move(end);
            t.waiting_since = clock_.now();
            ++waiting_[device];
          }
        }
        if (count == 0) relays_.erase(device);
      }
    }
  }
  if (expired) expired->abandon("el ticket ha caducado sin que llegara el otro dispositivo");
  if (given_way) {
    given_way->abandon("el otro dispositivo no llegó y una solicitud más reciente ocupa su lugar");
  }
  if (!answer) {
    log(fill("túnel rechazado (ticket {}): {}", short_secret(ticket_text), answer.error().message));
  }
  return answer;
}

Answer<RelayJoin> Hub::open_relay_from_node(const std::string& from_node,
                                            std::string_view ticket_text,
                                            const std::string& device,
                                            std::shared_ptr<RelayEnd> end) {
  std::shared_ptr<RelayEnd> expired;
  Answer<RelayJoin> answer;
  {
    std::lock_guard lock(mutex_);
    auto found = live_ticket(ticket_text, expired);
    if (!found) {
      answer = std::unexpected(std::move(found.error()));
    } else {
      auto it = *found;
      Ticket& t = it->second;
      if (!t.node[1] || t.node[1]->node != from_node || t.device[1] != device) {
        answer = std::unexpected(refuse("ticket_no_valido", "el ticket no es de esta conexión"));
      } else if (t.used[1]) {
        answer = std::unexpected(refuse("ticket_usado", "el ticket ya se ha usado"));
      } else {
        t.used[1] = true;
        answer = RelayJoin{device, t.device[0], nullptr};
        answer->device_remote = true;
        if (t.waiting) {
          count_down(waiting_, t.device[0]);
          answer->partner = std::move(t.waiting);
          budget_.remember_session(t.device[0], t.device[1], clock_.now());
          spend_ticket(it, refuse("ticket_usado", kJoinedMessage));
        } else {
          t.waiting = std::move(end);
          t.waiting_since = clock_.now();
        }
      }
    }
  }
  if (expired) expired->abandon("el ticket ha caducado sin que llegara el otro dispositivo");
  if (!answer) {
    log(fill("túnel desde el nodo {} rechazado (ticket {}): {}", from_node,
             short_secret(ticket_text), answer.error().message));
  }
  return answer;
}

void Hub::forget_unseen(std::chrono::seconds age) {
  std::vector<std::string> online;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [device, conn] : online_) online.push_back(device);
  }
  const auto now = std::chrono::system_clock::now();
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                          (now - age).time_since_epoch()).count();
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

void Hub::close_relay(const std::string& device) {
  std::lock_guard lock(mutex_);
  count_down(relays_, device);
}

void Hub::clear() {
  Tickets dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tickets_);
    spent_.clear();
    relays_.clear();
    waiting_.clear();
  }
}

std::size_t Hub::devices_online() const {
  std::lock_guard lock(mutex_);
  return online_.size();
}

unsigned Hub::open_relays(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto r = relays_.find(device);
  return r == relays_.end() ? 0 : r->second;
}

void Hub::sweep() {
  std::vector<std::shared_ptr<RelayEnd>> expired;
  std::vector<std::pair<std::shared_ptr<RelayEnd>, std::string>> gave_up;
  std::uint64_t served = 0, refused = 0;
  {
    std::lock_guard lock(mutex_);
    TimePoint now = clock_.now();
    for (auto it = tickets_.begin(); it != tickets_.end();) {
      auto next = std::next(it);
      if (now - it->second.issued >= limits_.ticket_lifetime) {
        if (auto end = drop_ticket(it)) expired.push_back(std::move(end));
      } else if (it->second.waiting && now - it->second.waiting_since >= limits_.relay_wait) {
        // One end came and the other never did: its device got the "incoming" and ignored it,
        // or cannot reach us. The end that waits is told so, and the late one if it comes.
        const Ticket& t = it->second;
        const int waits = t.used[0] ? 0 : 1;
        const std::string other = t.device[1 - waits];
        const long long seconds = limits_.relay_wait.count();
        log(fill("túnel de {} sin pareja: {} no abrió el suyo en {} s (ticket {})",
                 t.device[waits], other, seconds, short_secret(it->first)));
        auto end = spend_ticket(it, refuse("ticket_caducado",
                                           "el otro dispositivo dejó de esperar el túnel; pide "
                                           "una conexión nueva"));
        if (end) {
          gave_up.emplace_back(std::move(end),
                               waits == 0
                                   ? fill("el dispositivo {} no ha abierto su lado del túnel en "
                                          "{} s: no atiende la solicitud; inténtalo de nuevo más "
                                          "tarde",
                                          other, seconds)
                                   : fill("el dispositivo {} no ha abierto su lado del túnel en "
                                          "{} s",
                                          other, seconds));
        }
      }
      it = next;
    }
    std::erase_if(spent_, [&](const auto& entry) {
      return now - entry.second.issued >= limits_.ticket_lifetime;
    });
    budget_.sweep(now);
    for (auto* windows : {&new_devices_by_address_, &lookups_by_address_}) {
      for (auto it = windows->begin(); it != windows->end();) {
        prune(it->second, now);
        it = it->second.empty() ? windows->erase(it) : std::next(it);
      }
    }
    served = std::exchange(lookups_served_, 0);
    refused = std::exchange(lookups_refused_, 0);
  }
  if (served > 0 || refused > 0) {
    log(fill("consultas desde el último recuento: {} atendidas, {} rechazadas por límite", served,
             refused));
  }
  for (auto& end : expired) {
    end->abandon("el ticket ha caducado sin que llegara el otro dispositivo");
  }
  for (auto& [end, why] : gave_up) end->abandon(std::move(why));
}

}  // namespace kalondra::rendezvous
