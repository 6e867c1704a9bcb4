#pragma once
// Connect tickets and the relays they open. Part of the hub: not thread-safe, the hub's lock is
// held around it; what it hands back to abandon is told once that lock is released.
//
// A ticket pairs the two connections of one connect request: side 0 the requester, side 1 the
// target. Each side may present it once, on a stream of its own connection, within the ticket
// lifetime counted from the connect. The first side to present it waits (its RelayEnd is kept
// here); the second gets the first as its partner, and from then on the two ends belong to the
// caller. A side registered at another node has no connection here (0) but its node.
//
// Relays are counted per device: every end that presented a ticket here, waiting or joined,
// until close_relay. At the limit, the end that has waited longest for its partner gives way.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rendezvous/clock.h"
#include "rendezvous/cluster.h"
#include "rendezvous/hub_types.h"
#include "rendezvous/refusals.h"

namespace kalondra::rendezvous {

class TicketBook {
 public:
  explicit TicketBook(const Limits& limits) : limits_(limits) {}

  struct Side {
    ConnectionId conn = 0;  // 0 when at another node
    std::string device;
    std::optional<Presence> node;  // the node of a side registered elsewhere
  };

  // A new ticket between the two sides, with a fresh random text.
  std::string issue(Side requester, Side target, TimePoint now);
  // A ticket that another node issued for a target here; false when its text is taken.
  bool accept_from_node(const std::string& text, Side requester, Side target, TimePoint now);
  // Drops the ticket `text` (its request could not be delivered); its waiting end, if any.
  std::shared_ptr<RelayEnd> cancel(const std::string& text);

  // What presenting a ticket came to, and the ends to abandon once the lock is released.
  struct Opened {
    Answer<RelayJoin> answer = std::unexpected(Refusal{});
    std::shared_ptr<RelayEnd> expired;    // a waiting end whose ticket just expired
    std::shared_ptr<RelayEnd> given_way;  // the waiting end that made room for this one
    bool joined = false;                  // the two sides met: the pair had a session
    bool relay_limit = false;             // refused: the device has as many relays as it may
  };
  // The side of `conn` presents `text` with `end`.
  Opened open(ConnectionId conn, std::string_view text, std::shared_ptr<RelayEnd> end,
              TimePoint now);
  // The target's side presented `text` at `from_node`, which pipes it here for `device`.
  Opened open_from_node(const std::string& from_node, std::string_view text,
                        const std::string& device, std::shared_ptr<RelayEnd> end, TimePoint now);
  // A joined relay of `device` ended.
  void close_relay(const std::string& device);

  // Joined relays of `device` (its ends still waiting do not count: they give way).
  unsigned joined_relays(const std::string& device) const;
  // Every relay end of `device`, waiting or joined.
  unsigned relays(const std::string& device) const;

  // The connection ended: its tickets go; their waiting ends.
  std::vector<std::shared_ptr<RelayEnd>> drop_connection(ConnectionId conn);

  struct Swept {
    std::vector<std::shared_ptr<RelayEnd>> expired;
    // Ends whose partner never came within the relay wait, and what each is told.
    std::vector<std::pair<std::shared_ptr<RelayEnd>, std::string>> gave_up;
    std::vector<std::string> lines;  // for the log
  };
  Swept sweep(TimePoint now);

  // Forgets everything without telling anyone (the server is going away).
  void clear();

 private:
  struct Ticket {
    Side side[2];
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
  using Tickets = std::unordered_map<std::string, Ticket>;
  using Counts = std::unordered_map<std::string, unsigned>;

  // The ticket named `text` while it is valid; an expired one is dropped on the way and its
  // waiting end goes to `expired`.
  Answer<Tickets::iterator> live(std::string_view text, TimePoint now,
                                 std::shared_ptr<RelayEnd>& expired);
  // Drops the ticket; its waiting end.
  std::shared_ptr<RelayEnd> drop(Tickets::iterator it);
  // Keeps `it` as spent for `why`, then drops it.
  std::shared_ptr<RelayEnd> spend(Tickets::iterator it, Refusal why);
  // The two sides met: the waiting end, if any, becomes the answer's partner and the ticket is
  // spent, so that presenting it again says its tunnel is open.
  void meet(Tickets::iterator it, Opened& out);
  // Drops the oldest ticket on which `device` waits for its partner; null when none.
  std::shared_ptr<RelayEnd> drop_oldest_waiting(const std::string& device);
  static unsigned count_of(const Counts& counts, const std::string& device);
  static void count_down(Counts& counts, const std::string& device);

  const Limits& limits_;
  Tickets tickets_;
  std::unordered_map<std::string, Spent> spent_;
  Counts waiting_;  // relay ends waiting for their partner, per device; also in relays_
  Counts relays_;
};

}  // namespace kalondra::rendezvous
