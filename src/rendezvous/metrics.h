#pragma once
// What the server counts for its operator: atomic counters and gauges that the hub, the service
// and the registry bump as they work, and their rendering in the Prometheus text format
// (version 0.0.4). Every name starts with "kalondra_server_", but for the process_* series that
// every Prometheus exporter writes alike. Thread-safe and lock-free.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "rendezvous/node_link.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {

// The limits whose refusals are counted, each with the error code its refusal carries.
enum class Limit {
  NewDevicesPerAddress,
  LookupsPerConnection,
  LookupsPerAddress,
  ConnectsPerRequester,
  ConnectsPerPair,
  ConnectsPerAddress,
  ConnectsPerTarget,
  RelaysPerDevice,
  Connections,
  UnregisteredPerAddress,
};
inline constexpr std::size_t kLimitCount = 10;
// "lookups_per_address" and the like: the `limit` label.
std::string_view limit_name(Limit limit);
// "limite", "demasiados_tuneles", "servidor_lleno", "demasiadas_conexiones": the `code` label.
std::string_view limit_code(Limit limit);

// Upper bounds, in seconds, of the registry call duration histogram (plus +Inf).
inline constexpr std::array<double, 12> kRegistryBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

// The values at one moment, as rendered.
struct MetricsSnapshot {
  std::string version;
  std::int64_t start_time = 0;  // Unix seconds
  // Gauges.
  std::uint64_t devices_online = 0;
  std::uint64_t connections = 0;  // admitted by the service, registered or not
  std::uint64_t handshakes = 0;   // QUIC handshakes under way
  std::uint64_t relays_active = 0;
  bool registry_up = true;  // the last call that reached for the database got there
  // A node of a cluster only: the nodes it dialled (the link up or not) and the links it
  // accepted.
  struct NodeLinks {
    std::vector<NodeLinkState> dialled;
    std::size_t accepted = 0;
  };
  std::optional<NodeLinks> node_links;
  platform::ProcessStats process;
  // Counters.
  std::uint64_t registrations = 0;
  std::uint64_t connects = 0;
  std::uint64_t relays_opened = 0;
  std::uint64_t bytes_relayed = 0;
  std::uint64_t lookups = 0;
  std::array<std::uint64_t, kLimitCount> refusals{};
  // Registry calls: per bucket (not cumulative; the last one is +Inf), their total duration, and
  // how many failed.
  std::array<std::uint64_t, kRegistryBuckets.size() + 1> registry_buckets{};
  double registry_seconds = 0;
  std::uint64_t registry_errors = 0;
};

// The Prometheus text exposition of `s`, "# HELP" and "# TYPE" before each family.
std::string render_metrics(const MetricsSnapshot& s);

class Metrics {
 public:
  explicit Metrics(std::string version = {});

  void connection_admitted() { ++connections_; }
  void connection_left() { --connections_; }
  void device_registered() { ++registrations_; }
  void connect_granted() { ++connects_; }
  void relay_started() {
    ++relays_;
    ++relays_opened_;
  }
  void relay_ended() { --relays_; }
  // Bytes carried by relays, either way, as they go.
  std::atomic<std::uint64_t>& bytes_relayed() { return bytes_relayed_; }
  void lookup_served() { ++lookups_; }
  void refused(Limit limit) { ++refusals_[static_cast<std::size_t>(limit)]; }
  // `reached`: the database answered, even when with an error of its own.
  void registry_call(std::chrono::steady_clock::duration took, bool failed, bool reached = true);

  // The counters and the gauges counted here, and the process's figures; devices online,
  // handshakes and node links are the caller's to fill in (the hub, the QUIC server and the
  // node links know them).
  MetricsSnapshot snapshot() const;

 private:
  std::string version_;
  std::int64_t start_time_;
  std::atomic<std::int64_t> connections_{0}, relays_{0};
  std::atomic<std::uint64_t> bytes_relayed_{0}, lookups_{0};
  std::atomic<std::uint64_t> registrations_{0}, connects_{0}, relays_opened_{0};
  std::atomic<bool> registry_up_{true};
  std::array<std::atomic<std::uint64_t>, kLimitCount> refusals_{};
  std::array<std::atomic<std::uint64_t>, kRegistryBuckets.size() + 1> registry_buckets_{};
  std::atomic<std::uint64_t> registry_nanoseconds_{0}, registry_errors_{0};
};

// A registry that times every call of another one into `metrics`.
class MeasuredRegistry final : public Registry {
 public:
  MeasuredRegistry(Registry& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  Result<std::string> id_for_key(const PublicKey& key) override;
  Result<std::optional<std::string>> known_id(const PublicKey& key) override;
  Result<std::optional<Device>> find(std::string_view id) override;
  Result<> touch(const std::vector<std::string>& ids) override;
  Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds) override;
  Result<> ping() override;

 private:
  template <class F>
  auto timed(F&& call);

  Registry& inner_;
  Metrics& metrics_;
};

}  // namespace kalondra::rendezvous
