#pragma once
// Several servers ("nodes") serving one population of devices over one shared database. Each
// device is registered at one node at a time; the cluster knows which, so that a look-up on any
// node answers for every device, a connect request reaches its target at whichever node holds
// it, and the limits that protect a device count its requests on every node.
//
// Presence lives in the database with a lease that each node renews: a node that dies loses its
// devices once its lease runs out. Nodes tell each other things (an "incoming" for a device,
// a device that registered elsewhere) through the database as well.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/msg.h"
#include "rendezvous/log.h"

namespace kalondra::rendezvous {

// Where a device is online.
struct Presence {
  std::string node;
  std::string endpoint;                 // the device's address as its node sees it
  std::string node_address;             // where the node takes links from other nodes ("host:port")
  std::optional<std::string> features;  // the list the device offered, if it sent one
};

// A device registered at this node, as the cluster writes it back after an outage.
struct OnlineHere {
  std::string device;
  std::string endpoint;
  std::optional<std::string> features;
};

// One window of a limit counted across the cluster: `key` names what is counted, `limit` how many
// a minute it takes.
struct ClusterWindow {
  std::string key;
  unsigned limit;
};

// What a node's hub does for the cluster; called on the cluster's own thread.
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  // Another node issued a connect ticket for a device registered here (`m` is the "incoming"
  // for it; `m.to_id` names it). The requester is at `from`.
  virtual void incoming(const Presence& from, protocol::Msg m) = 0;
  // `device` registered at another node; its connection here no longer receives anything.
  virtual void registered_elsewhere(const std::string& device) = 0;
  // The devices registered here now, each with its endpoint (to write presence back after the
  // database was out of reach).
  virtual std::vector<OnlineHere> online_here() = 0;
  // A line for the server's log.
  virtual void note(std::string_view line) = 0;
};

struct ClusterSettings {
  std::string node;          // this node's name: letters, digits, '-' and '_', at most 40
  std::string node_address;  // where other nodes reach this one's node links
  std::chrono::milliseconds lease{15'000};
};

// True for a name a node may take.
bool is_node_name(std::string_view name);

class Cluster {
 public:
  virtual ~Cluster() = default;

  const std::string& node() const { return node_; }

  // Starts reading what other nodes send (events are delivered from then on) and renewing the
  // lease. `events` must outlive stop().
  virtual void start(ClusterEvents& events) = 0;
  // Ends the cluster's thread; with `leave`, this node's devices and its name are given up at
  // once (a clean shutdown) rather than when the lease runs out.
  virtual void stop(bool leave = true) = 0;

  // `device` is online here from `endpoint`. A node that held it before is told.
  virtual Result<> arrive(const std::string& device, const std::string& endpoint) = 0;
  // `device` left this node (a no-op when it registered elsewhere since).
  virtual Result<> leave(const std::string& device) = 0;
  // `device`, online here, offers `features` (the normal form of a list).
  virtual Result<> offer(const std::string& device, const std::string& features) = 0;
  // Where `device` is online, or nullopt.
  virtual Result<std::optional<Presence>> where(const std::string& device) = 0;
  // Counts one request in every window, or none when one of them is full: then the index of the
  // first full window.
  virtual Result<std::optional<std::size_t>> take(std::span<const ClusterWindow> windows) = 0;
  // Sends an "incoming" to the node holding its target.
  virtual Result<> send_incoming(const std::string& node, const protocol::Msg& m) = 0;
  // Whether the database answered the last time it was asked.
  virtual bool reachable() const = 0;

  // Set when joining created or migrated the cluster's tables.
  const std::optional<SchemaUpgrade>& upgraded() const { return upgraded_; }
  void set_upgraded(std::optional<SchemaUpgrade> upgrade) { upgraded_ = upgrade; }

 protected:
  explicit Cluster(std::string node) : node_(std::move(node)) {}

 private:
  std::string node_;
  std::optional<SchemaUpgrade> upgraded_;
};

// Joins the cluster on the PostgreSQL database `conninfo`; refused when a live node already
// holds the name. Not built on Windows.
Result<std::unique_ptr<Cluster>> join_postgres_cluster(const std::string& conninfo,
                                                       const ClusterSettings& settings);

}  // namespace kalondra::rendezvous
