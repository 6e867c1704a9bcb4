#pragma once
// The shared state of the rendezvous server, free of any transport: which connections are
// registered as which device (OnlineDevices), connect tickets and the pairing of relay streams
// (TicketBook), and the limits on requests (RequestLimits, ConnectBudget), kept consistent with
// each other under one lock, and with the cluster when there is one.
// Thread-safe: every connection's tasks call in concurrently; nothing here waits on I/O.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg.h"
#include "rendezvous/clock.h"
#include "rendezvous/cluster.h"
#include "rendezvous/connect_budget.h"
#include "rendezvous/hub_types.h"
#include "rendezvous/metrics.h"
#include "rendezvous/online_devices.h"
#include "rendezvous/refusals.h"
#include "rendezvous/registry.h"
#include "rendezvous/request_limits.h"
#include "rendezvous/ticket_book.h"

namespace kalondra::rendezvous {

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

using LogSink = std::function<void(std::string_view line)>;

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
  Answer<std::string> register_device(ConnectionId conn, const PublicKey& key, std::string endpoint,
                                      std::shared_ptr<Outbox> outbox);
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
  // The parts of connect: who asks (with the lock held), the target's registration and where
  // it is, the limits, then the ticket and its "incoming".
  struct Requester {
    std::string device;
    std::string network;  // network_of its address
  };
  Answer<Requester> requester_of(ConnectionId conn) const;
  Answer<Device> find_target(const std::string& requester, std::string_view target_id);
  // Where the target is registered when not here (cluster only), after the cluster's limits.
  Answer<std::optional<Presence>> cluster_admission(const Requester& from, const Device& target);
  // Logs why the connect request from `requester` to `target_id` is refused; returns `r`.
  Refusal refused_connect(const std::string& requester, std::string_view target_id,
                          Refusal r) const;
  // The refusal for a connect request that the limit `kind` refused.
  Refusal connect_refusal(Limit kind, const std::string& target);
  // With mutex_ held: the relay limits of both devices (the target's only when it is here).
  std::optional<Refusal> relay_refusal(const std::string& requester, const std::string& target,
                                       bool target_here);
  Answer<RelayJoin> finish_open(TicketBook::Opened opened, std::string_view ticket,
                                const std::string& via);
  // Tells `outbox` that its connection is no longer the device's online one.
  static void tell_superseded(Outbox& outbox);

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
  OnlineDevices devices_;
  TicketBook tickets_;
  RequestLimits requests_;
  ConnectBudget budget_;
};

}  // namespace kalondra::rendezvous
