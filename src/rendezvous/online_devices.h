#pragma once
// Which connection is registered as which device, and which of a device's connections is the
// one online (the newest). Part of the hub: not thread-safe, the hub's lock is held around it.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rendezvous/cluster.h"
#include "rendezvous/hub_types.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {

class OnlineDevices {
 public:
  struct Registered {
    std::string device;
    PublicKey key;
    std::string endpoint;
    std::shared_ptr<Outbox> outbox;
    std::optional<std::string> features;  // the list it offered, once it sent one
  };

  // `conn` is `r.device` from now on, and its online connection. The outbox of the connection
  // it takes over from, if any, which must be told.
  std::shared_ptr<Outbox> add(ConnectionId conn, Registered r);

  struct Removed {
    std::string device;
    bool was_online = false;  // it was the device's online connection (not a superseded one)
  };
  // Forgets `conn`; nullopt when it was not registered.
  std::optional<Removed> remove(ConnectionId conn);

  // The registration of `conn`, null when it has none.
  const Registered* find(ConnectionId conn) const;
  // The device's online connection and its registration; null when it is not online here.
  const Registered* online(const std::string& device, ConnectionId* conn = nullptr) const;
  bool is_online(const std::string& device) const { return online(device) != nullptr; }

  // The device registered at another node: it is no longer online here. Its connection's
  // outbox, which must be told; null when it was not online here.
  std::shared_ptr<Outbox> take_offline(const std::string& device);

  // Records the list `conn` offered; its device when `conn` is the device's online connection.
  std::optional<std::string> offer_features(ConnectionId conn, std::string features);

  std::vector<OnlineHere> list() const;
  std::vector<std::string> devices() const;
  std::size_t size() const { return online_.size(); }

 private:
  std::unordered_map<ConnectionId, Registered> registered_;
  std::unordered_map<std::string, ConnectionId> online_;  // device -> its newest connection
};

}  // namespace kalondra::rendezvous
