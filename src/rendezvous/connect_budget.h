#pragma once
// Who may ask to reach a device, and how often: the windows that connect requests are counted
// in, per minute, and the pairs of devices that had a session, which strangers cannot crowd out.
//
// Every request counts against its own device (per requester, and per pair of requester and
// target). A request between two devices that had a relay joined between them lately counts
// besides only among such requests from its address. Any other request (from a stranger to the
// target) also counts against its address (all the devices there, all targets), against its
// address's share of the target (all the devices there together), and against the target's
// ceiling; once that ceiling is full, each address still gets a few requests a minute to the
// target, so that strangers at some addresses cannot shut out those at the others.
//
// Addresses are IPv4 addresses, or the /64 network of an IPv6 one (where one machine holds
// many). Not thread-safe: the hub calls in under its lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rendezvous/clock.h"
#include "rendezvous/cluster.h"
#include "rendezvous/metrics.h"

namespace kalondra::rendezvous {

struct ConnectShares {
  unsigned per_requester = 30;
  unsigned per_pair = 10;
  unsigned per_address = 30;
  unsigned per_address_to_target = 10;
  unsigned per_target = 60;
  unsigned reserved_per_address = 2;  // 0: none beyond the ceiling
  std::chrono::seconds remember_sessions = std::chrono::hours(24 * 30);
  std::size_t max_remembered = 100'000;  // pairs kept at most; the oldest go first
};

// The windows one request takes: `first`, and, if the target's ceiling in it is full, `reserve`
// instead (empty when there is no reserve). `kinds` name the limit of each window.
struct ConnectPlan {
  std::vector<ClusterWindow> first, reserve;
  std::vector<Limit> first_kinds, reserve_kinds;
  std::size_t ceiling = 0;  // the index of the target's ceiling in `first`
  bool known = false;       // the two devices had a session
};

// Counts one request in every window of a list, or in none when one is full: then the index of
// the first full one.
using TakeWindows =
    std::function<Result<std::optional<std::size_t>>(std::span<const ClusterWindow>)>;

// Counts a request by `plan`: the limit that refused it, or nothing once it is counted.
Result<std::optional<Limit>> admit(const ConnectPlan& plan, const TakeWindows& take);

// "192.0.2.7" for itself, "2001:db8:1:2::/64" for any address of that IPv6 network, and an
// IPv4-mapped IPv6 address as its IPv4 address; text that is no address stays as it is.
std::string network_of(std::string_view address);

class ConnectBudget {
 public:
  explicit ConnectBudget(ConnectShares shares);

  // The plan for a request from `requester` at `address` (already a network_of) to `target`.
  ConnectPlan plan(const std::string& requester, const std::string& address,
                   const std::string& target, TimePoint now) const;
  // Windows counted on this node alone: as TakeWindows does.
  std::optional<std::size_t> take(std::span<const ClusterWindow> windows, TimePoint now);

  // A relay between `a` and `b` was joined: from now on they are known to each other, both ways.
  void remember_session(const std::string& a, const std::string& b, TimePoint now);
  bool known(const std::string& a, const std::string& b, TimePoint now) const;
  std::size_t remembered() const { return sessions_.size(); }

  // Forgets windows older than a minute and sessions older than the memory.
  void sweep(TimePoint now);

 private:
  using Window = std::deque<TimePoint>;
  static std::string pair_key(const std::string& a, const std::string& b);
  // Drops the oldest tenth of the remembered sessions.
  void forget_oldest();

  ConnectShares shares_;
  std::unordered_map<std::string, Window> windows_;
  std::unordered_map<std::string, TimePoint> sessions_;  // pair -> when last joined
};

}  // namespace kalondra::rendezvous
