#pragma once
// What the hub and its parts share: connection IDs, the limits, and the two ends a connection
// hands in (its outbox, a relay end waiting for its partner).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/msg.h"
#include "rendezvous/cluster.h"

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
  unsigned connects_per_pair = 10;        // from one device to one other device
  unsigned connects_per_address = 30;     // from all the devices at one address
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

}  // namespace kalondra::rendezvous
