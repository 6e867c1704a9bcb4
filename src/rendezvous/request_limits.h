#pragma once
// The per-minute limits on what a device may ask of the server besides connecting (those are
// in ConnectBudget): new device IDs per address, look-ups per connection and per address.
// Part of the hub: not thread-safe, the hub's lock is held around it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "rendezvous/clock.h"
#include "rendezvous/hub_types.h"
#include "rendezvous/metrics.h"

namespace kalondra::rendezvous {

class RequestLimits {
 public:
  explicit RequestLimits(const Limits& limits) : limits_(limits) {}

  // Counts a new device ID for `network` (a network_of) unless its share is taken.
  bool admit_new_device(const std::string& network, TimePoint now);

  struct LookupRefused {
    Limit limit;     // LookupsPerConnection or LookupsPerAddress
    unsigned share;  // that limit's value
    bool log_now;    // one line per connection and minute, however fast it keeps asking
  };
  // Counts a look-up by `conn` from `address` unless one of their shares is taken.
  std::optional<LookupRefused> admit_lookup(ConnectionId conn, const std::string& address,
                                            TimePoint now);

  // The connection ended: its own window goes.
  void forget(ConnectionId conn);

  struct Tally {
    std::uint64_t served = 0, refused = 0;
  };
  // Drops windows with nothing left in the last minute; the look-ups served and refused since
  // the last sweep.
  Tally sweep(TimePoint now);

 private:
  using Window = std::deque<TimePoint>;
  static void prune(Window& w, TimePoint now);

  const Limits& limits_;
  std::unordered_map<std::string, Window> new_devices_by_network_;
  std::unordered_map<ConnectionId, Window> lookups_by_conn_;
  std::unordered_map<std::string, Window> lookups_by_address_;
  std::unordered_map<ConnectionId, TimePoint> lookup_refusal_logged_;
  Tally tally_;
};

}  // namespace kalondra::rendezvous
