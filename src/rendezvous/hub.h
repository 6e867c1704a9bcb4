#pragma once
// The shared state of the rendezvous server, free of any transport: which connections are
// registered as which device, connect tickets, rate limits, and the pairing of relay streams.
// Thread-safe: every connection's tasks call in concurrently; nothing here waits on I/O.
//
// A ticket pairs the two connections of one connect request. Each side may present it once, on a
// stream of its own connection, within the ticket lifetime counted from the connect. The first
// side to present it waits (RelayEnd held here); the second gets the first as its partner and
// from then on the two ends belong to the caller, which relays between them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/msg.h"
#include "rendezvous/clock.h"
#include "rendezvous/cluster.h"
#include "rendezvous/connect_budget.h"
#include "rendezvous/metrics.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {

// Per-minute limits, except relays. Guessing a device's password goes through connect requests
// to it, and the device's own back-off on failed passwords is the defence against that. The
// limits here keep strangers from drowning a device in requests without shutting out anyone
// else (see connect_budget.h): each requesting device, pair of devices and requesting address
// has a share of its own (fresh keys are free, addresses are not), a device has a generous
// ceiling for strangers, past which each address still gets a few requests a minute, and two
// devices that had a relay joined lately are not counted with strangers at all.
struct Limits {
  unsigned connects_per_requester = 30;  // connect requests a device may make per minute
  unsigned connects_per_target = 60;     // from strangers to one device, per minute
  unsigned relays_per_device = 8;        // joined relays open at once per device
  std::chrono::seconds ticket_lifetime{60};
  unsigned connects_per_pair = 10;     // from one device to one other device
  unsigned connects_per_address = 30;  // from all the devices at one address
  unsigned new_devices_per_address = 30;  // keys seen for the first time, from one address
  // Look-ups per minute from one connection and from one address (all of its connections).
  // A person looks up a few devices a minute; a scanner looks up thousands a second.
  unsigned lookups_per_connection = 60;
  unsigned lookups_per_address = 240;
  unsigned connects_per_address_to_target = 10;  // from all the devices at one address to one
  unsigned reserved_connects_per_address = 2;    // to one device past its ceiling, per address
  // How long a pair of devices whose relay was joined counts as known to each other.
  std::chrono::seconds remember_sessions{std::chrono::hours(24 * 30)};
  // A relay end waits this long for the other side's, then it is told why and closed.
  std::chrono::seconds relay_wait{15};
};

// Why a request was refused: the `code` and Spanish `message` of the "error" answer.
struct Refusal {
  std::string code;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

template <class T>
using Answer = std::expected<T, Refusal>;

using ConnectionId = std::uint64_t;

// Carries server messages to one connection's signalling stream. push never waits.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void push(protocol::Msg m) = 0;
};

// One side of a relay while it waits for the other.
class RelayEnd {
 public:
  virtual ~RelayEnd() = default;
  // The other side will never come (ticket expired, its connection left); tell the client and
  // close the stream. Called without the hub's lock held.
  virtual void abandon(std::string why) = 0;
};

struct LookupResult {
  bool online = false;
  std::string endpoint;  // empty when offline
};

struct ConnectGrant {
  std::string to_id;
  std::string to_pubkey;  // base64
  std::string to_endpoint;
  std::string ticket;
  // The target's feature list, when both it and the requester sent one (the requester's then
  // goes into "incoming").
  std::optional<std::string> to_features;
};

struct RelayJoin {
  std::string device;          // the device of the end that presented the ticket now
  std::string partner_device;  // the device at the other end
  // The end that was waiting, now the caller's to relay with; null when this end waits instead.
  std::shared_ptr<RelayEnd> partner;
  // The partner is registered at another node, which waits for this end there: the caller
  // pipes this end to that node over a node link.
  std::optional<Presence> pipe_to;
  // Which of the two ends came from another node (its device is not counted here).
  bool device_remote = false;
  bool partner_remote = false;
};

using LogSink = std::function<void(std::string_view line)>;

// The first characters of a secret for log lines; never the whole of it.
std::string short_secret(std::string_view secret);

// The address part of "ip:port" or "[ip]:port".
std::string address_of(std::string_view endpoint);

class Hub final : public ClusterEvents {
 public:
  // Counts into `metrics` when given, else into metrics of its own that nobody reads.
  Hub(Registry& registry, const Clock& clock, Limits limits, LogSink log,
      Metrics* metrics = nullptr);
  ~Hub() override;

  // From now on presence, look-ups, connect requests and their limits span the cluster.
  // Before the first connection; `cluster` must outlive the hub's use.
  void join_cluster(Cluster& cluster);

  ConnectionId new_connection_id();

  // After a verified proof: binds the connection to the key's device ID and marks it online.
  // A device online from an older connection moves to the new one; the old one is told.
  Answer<std::string> register_device(ConnectionId conn, const PublicKey& key,
                                      std::string endpoint, std::shared_ptr<Outbox> outbox);
  // The registered connection's device offers `features` (already in normal form): from now on
  // the other end of each of its connections learns them. A later list replaces it.
  void offer_features(ConnectionId conn, std::string features);
  // The connection's signalling ended: offline, and its tickets (with any waiting end) dropped.
  void disconnect(ConnectionId conn);

  Answer<LookupResult> lookup(ConnectionId conn, std::string_view target_id);
  // Issues a ticket and sends "incoming" to the target's signalling stream.
  Answer<ConnectGrant> connect(ConnectionId conn, std::string_view target_id);

  Answer<RelayJoin> open_relay(ConnectionId conn, std::string_view ticket,
                               std::shared_ptr<RelayEnd> end);
  // The end of a relay that another node opened for its device `device`, the target of the
  // ticket, to meet the requester's end here.
  Answer<RelayJoin> open_relay_from_node(const std::string& from_node, std::string_view ticket,
                                         const std::string& device, std::shared_ptr<RelayEnd> end);
  // A joined relay ended; call once for each of its two devices that are registered here.
  void close_relay(const std::string& device);

  // What the cluster tells this node.
  void incoming(const Presence& from, protocol::Msg m) override;
  void registered_elsewhere(const std::string& device) override;
  std::vector<OnlineHere> online_here() override;
  void note(std::string_view line) override { log(line); }

  // Drops expired tickets (abandoning waiting ends) and old rate-limit entries, and logs how
  // many look-ups were served and refused since the last sweep.
  void sweep();

  // Forgets the devices not registered for `age` (those online now count as seen); logs how
  // many. Their IDs become free, and their keys get new ones if they come back.
  void forget_unseen(std::chrono::seconds age);

  // Forgets every ticket and waiting end without telling anyone (the server is going away).
  void clear();

  unsigned open_relays(const std::string& device) const;
  std::size_t devices_online() const;
  void log(std::string_view line) const;
  const Limits& limits() const { return limits_; }
  Metrics& metrics() const { return metrics_; }

 private:
  struct Registered {
    std::string device;
    PublicKey key;
    std::string endpoint;
    std::shared_ptr<Outbox> outbox;
    std::optional<std::string> features;  // the list it offered, once it sent one
  };
  struct Ticket {
    ConnectionId conn[2];     // 0: the requester, 1: the target; 0 when at another node
    std::string device[2];
    std::optional<Presence> node[2];  // the node of a side registered elsewhere
    TimePoint issued;
    bool used[2] = {false, false};
    std::shared_ptr<RelayEnd> waiting;
    TimePoint waiting_since;
  };
  // A ticket whose relay was joined, or whose waiting end gave up, until it would have expired:
  // what its sides get if they present it again.
  struct Spent {
    ConnectionId conn[2];
    TimePoint issued;
    Refusal why;
  };
  using Window = std::deque<TimePoint>;
  using Tickets = std::unordered_map<std::string, Ticket>;

  // With mutex_ held: the ticket named `text` while it is valid. An expired one is dropped on
  // the way, and its waiting end goes to `expired`, to be told once the lock is released.
  Answer<Tickets::iterator> live_ticket(std::string_view text, std::shared_ptr<RelayEnd>& expired);
  // Both return what must be abandoned once the lock is released.
  std::shared_ptr<RelayEnd> drop_ticket(Tickets::iterator it);
  // Drops the oldest ticket on which `device` waits for its partner; null when none.
  std::shared_ptr<RelayEnd> drop_oldest_waiting(const std::string& device);
  void prune(Window& w, TimePoint now) const;
  std::string new_ticket();
  // The refusal for a connect request that the limit `kind` refused.
  Refusal connect_refusal(Limit kind, const std::string& target);
  // With mutex_ held: keeps `it` as spent for `why`, then drops it as drop_ticket does.
  std::shared_ptr<RelayEnd> spend_ticket(Tickets::iterator it, Refusal why);

  Registry& registry_;
  const Clock& clock_;
  Limits limits_;
  LogSink log_;
  std::unique_ptr<Metrics> own_metrics_;
  Metrics& metrics_;

  Cluster* cluster_ = nullptr;
  // Held while a device's presence changes here and in the cluster, so that the two stay in
  // the same order (a departure never overtakes the arrival that follows it).
  std::mutex presence_mutex_;
  mutable std::mutex mutex_;
  ConnectionId next_conn_ = 1;
  std::unordered_map<ConnectionId, Registered> registered_;
  std::unordered_map<std::string, ConnectionId> online_;  // device -> its newest connection
  Tickets tickets_;
  std::unordered_map<std::string, Spent> spent_;
  ConnectBudget budget_;
  std::unordered_map<std::string, Window> new_devices_by_address_;
  // Relay ends waiting for their partner, per device; they also count in relays_.
  std::unordered_map<std::string, unsigned> waiting_;
  std::unordered_map<std::string, unsigned> relays_;
  std::unordered_map<ConnectionId, Window> lookups_by_conn_;
  std::unordered_map<std::string, Window> lookups_by_address_;
  std::unordered_map<ConnectionId, TimePoint> lookup_refusal_logged_;
  std::uint64_t lookups_served_ = 0, lookups_refused_ = 0;
};

}  // namespace kalondra::rendezvous
