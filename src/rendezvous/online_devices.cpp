#include "rendezvous/online_devices.h"

namespace kalondra::rendezvous {

std::shared_ptr<Outbox> OnlineDevices::add(ConnectionId conn, Registered r) {
  const std::string device = r.device;
  registered_[conn] = std::move(r);
  auto [it, fresh] = online_.try_emplace(device, conn);
  std::shared_ptr<Outbox> superseded;
  if (!fresh && it->second != conn) {
    if (auto old = registered_.find(it->second); old != registered_.end()) {
      superseded = old->second.outbox;
    }
    it->second = conn;
  }
  return superseded;
}

std::optional<OnlineDevices::Removed> OnlineDevices::remove(ConnectionId conn) {
  auto reg = registered_.find(conn);
  if (reg == registered_.end()) return std::nullopt;
  Removed removed{reg->second.device};
  auto on = online_.find(removed.device);
  if (on != online_.end() && on->second == conn) {
    online_.erase(on);
    removed.was_online = true;
  }
  registered_.erase(reg);
  return removed;
}

const OnlineDevices::Registered* OnlineDevices::find(ConnectionId conn) const {
  auto reg = registered_.find(conn);
  return reg == registered_.end() ? nullptr : &reg->second;
}

const OnlineDevices::Registered* OnlineDevices::online(const std::string& device,
                                                       ConnectionId* conn) const {
  auto on = online_.find(device);
  if (on == online_.end()) return nullptr;
  if (conn) *conn = on->second;
  return &registered_.at(on->second);
}

std::shared_ptr<Outbox> OnlineDevices::take_offline(const std::string& device) {
  auto on = online_.find(device);
  if (on == online_.end()) return nullptr;
  auto outbox = registered_.at(on->second).outbox;
  online_.erase(on);
  return outbox;
}

std::optional<std::string> OnlineDevices::offer_features(ConnectionId conn, std::string features) {
  auto reg = registered_.find(conn);
  if (reg == registered_.end()) return std::nullopt;
  reg->second.features = std::move(features);
  auto on = online_.find(reg->second.device);
  if (on == online_.end() || on->second != conn) return std::nullopt;  // superseded
  return reg->second.device;
}

std::vector<OnlineHere> OnlineDevices::list() const {
  std::vector<OnlineHere> online;
  online.reserve(online_.size());
  for (const auto& [device, conn] : online_) {
    const Registered& r = registered_.at(conn);
    online.push_back({device, r.endpoint, r.features});
  }
  return online;
}

std::vector<std::string> OnlineDevices::devices() const {
  std::vector<std::string> devices;
  devices.reserve(online_.size());
  for (const auto& [device, conn] : online_) devices.push_back(device);
  return devices;
}

}  // namespace kalondra::rendezvous
