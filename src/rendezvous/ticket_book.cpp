#include "rendezvous/ticket_book.h"

#include <sodium.h>

#include "base/fill.h"
#include "rendezvous/log.h"

namespace kalondra::rendezvous {
namespace {

std::string random_ticket() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace

unsigned TicketBook::count_of(const Counts& counts, const std::string& device) {
  auto it = counts.find(device);
  return it == counts.end() ? 0u : it->second;
}

// One fewer for `device`; a count that reaches zero leaves the map.
void TicketBook::count_down(Counts& counts, const std::string& device) {
  auto it = counts.find(device);
  if (it != counts.end() && it->second > 0 && --it->second == 0) counts.erase(it);
}

std::string TicketBook::issue(Side requester, Side target, TimePoint now) {
  std::string text = random_ticket();
  while (tickets_.contains(text)) text = random_ticket();
  Ticket& t = tickets_[text];
  t.side[0] = std::move(requester);
  t.side[1] = std::move(target);
  t.issued = now;
  return text;
}

bool TicketBook::accept_from_node(const std::string& text, Side requester, Side target,
                                  TimePoint now) {
  if (tickets_.contains(text)) return false;
  Ticket& t = tickets_[text];
  t.side[0] = std::move(requester);
  t.side[1] = std::move(target);
  t.issued = now;
  return true;
}

std::shared_ptr<RelayEnd> TicketBook::cancel(const std::string& text) {
  auto it = tickets_.find(text);
  return it == tickets_.end() ? nullptr : drop(it);
}

std::shared_ptr<RelayEnd> TicketBook::drop(Tickets::iterator it) {
  Ticket& t = it->second;
  auto waiting = std::move(t.waiting);
  if (waiting) {
    for (int side = 0; side < 2; ++side) {
      // The waiting end is the side that used the ticket; it no longer holds a relay (one that
      // came from another node was never counted here).
      if (t.used[side] && !t.used[1 - side] && !t.side[side].node) {
        count_down(relays_, t.side[side].device);
        count_down(waiting_, t.side[side].device);
      }
    }
  }
  tickets_.erase(it);
  return waiting;
}

std::shared_ptr<RelayEnd> TicketBook::spend(Tickets::iterator it, Refusal why) {
  spent_.insert_or_assign(
      it->first,
      Spent{{it->second.side[0].conn, it->second.side[1].conn}, it->second.issued, std::move(why)});
  return drop(it);
}

void TicketBook::meet(Tickets::iterator it, Opened& out) {
  out.answer->partner = std::move(it->second.waiting);
  out.joined = true;
  spend(it, refusals::ticket_joined());
}

std::shared_ptr<RelayEnd> TicketBook::drop_oldest_waiting(const std::string& device) {
  auto oldest = tickets_.end();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    const Ticket& t = it->second;
    if (!t.waiting) continue;
    const int side = t.used[0] ? 0 : 1;
    if (t.side[side].device != device) continue;
    if (oldest == tickets_.end() || t.issued < oldest->second.issued) oldest = it;
  }
  return oldest == tickets_.end() ? nullptr : drop(oldest);
}

Answer<TicketBook::Tickets::iterator> TicketBook::live(std::string_view text, TimePoint now,
                                                       std::shared_ptr<RelayEnd>& expired) {
  auto it = tickets_.find(std::string(text));
  if (it == tickets_.end()) return std::unexpected(refusals::ticket_unknown());
  if (now - it->second.issued >= limits_.ticket_lifetime) {
    expired = drop(it);
    return std::unexpected(refusals::ticket_expired());
  }
  return it;
}

TicketBook::Opened TicketBook::open(ConnectionId conn, std::string_view text,
                                    std::shared_ptr<RelayEnd> end, TimePoint now) {
  Opened out;
  auto found = live(text, now, out.expired);
  auto spent = found ? spent_.end() : spent_.find(std::string(text));
  if (spent != spent_.end() && (spent->second.conn[0] == conn || spent->second.conn[1] == conn) &&
      now - spent->second.issued < limits_.ticket_lifetime) {
    // Said to this stream alone; whatever that ticket opened goes on untouched.
    out.answer = std::unexpected(spent->second.why);
    return out;
  }
  if (!found) {
    out.answer = std::unexpected(std::move(found.error()));
    return out;
  }
  auto it = *found;
  Ticket& t = it->second;
  const int side = t.side[0].conn == conn ? 0 : t.side[1].conn == conn ? 1 : -1;
  if (side < 0) {
    out.answer = std::unexpected(refusals::ticket_not_yours());
    return out;
  }
  if (t.used[side]) {
    out.answer = std::unexpected(refusals::ticket_used());
    return out;
  }
  const std::string device = t.side[side].device;
  // At the limit, the end that has waited longest for its partner gives way: a flood of
  // requests that never come to a relay must not lock out the one that does.
  if (count_of(relays_, device) >= limits_.relays_per_device) {
    out.given_way = drop_oldest_waiting(device);
  }
  // The ticket that gave way is never this one: the end waiting on this one is the other
  // device's.
  unsigned& count = relays_[device];
  if (count >= limits_.relays_per_device) {
    out.relay_limit = true;
    out.answer = std::unexpected(refusals::too_many_relays(limits_.relays_per_device));
  } else {
    ++count;
    t.used[side] = true;
    out.answer = RelayJoin{t.side[side].device, t.side[1 - side].device, nullptr};
    if (side == 1 && t.side[0].node) {
      // The requester's end waits at its own node: this one goes there.
      out.answer->pipe_to = t.side[0].node;
      meet(it, out);
    } else if (t.waiting) {
      if (t.side[1 - side].node) {
        out.answer->partner_remote = true;
      } else {
        count_down(waiting_, t.side[1 - side].device);
      }
      meet(it, out);
    } else {
      t.waiting = std::move(end);
      t.waiting_since = now;
      ++waiting_[device];
    }
  }
  if (auto c = relays_.find(device); c != relays_.end() && c->second == 0) relays_.erase(c);
  return out;
}

TicketBook::Opened TicketBook::open_from_node(const std::string& from_node, std::string_view text,
                                              const std::string& device,
                                              std::shared_ptr<RelayEnd> end, TimePoint now) {
  Opened out;
  auto found = live(text, now, out.expired);
  if (!found) {
    out.answer = std::unexpected(std::move(found.error()));
    return out;
  }
  auto it = *found;
  Ticket& t = it->second;
  if (!t.side[1].node || t.side[1].node->node != from_node || t.side[1].device != device) {
    out.answer = std::unexpected(refusals::ticket_not_yours());
  } else if (t.used[1]) {
    out.answer = std::unexpected(refusals::ticket_used());
  } else {
    t.used[1] = true;
    out.answer = RelayJoin{device, t.side[0].device, nullptr};
    out.answer->device_remote = true;
    if (t.waiting) {
      count_down(waiting_, t.side[0].device);
      meet(it, out);
    } else {
      t.waiting = std::move(end);
      t.waiting_since = now;
    }
  }
  return out;
}

void TicketBook::close_relay(const std::string& device) { count_down(relays_, device); }

unsigned TicketBook::joined_relays(const std::string& device) const {
  return count_of(relays_, device) - count_of(waiting_, device);
}

unsigned TicketBook::relays(const std::string& device) const { return count_of(relays_, device); }

std::vector<std::shared_ptr<RelayEnd>> TicketBook::drop_connection(ConnectionId conn) {
  std::vector<std::shared_ptr<RelayEnd>> abandoned;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    auto next = std::next(it);
    if (it->second.side[0].conn == conn || it->second.side[1].conn == conn) {
      if (auto end = drop(it)) abandoned.push_back(std::move(end));
    }
    it = next;
  }
  return abandoned;
}

TicketBook::Swept TicketBook::sweep(TimePoint now) {
  Swept swept;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    auto next = std::next(it);
    if (now - it->second.issued >= limits_.ticket_lifetime) {
      if (auto end = drop(it)) swept.expired.push_back(std::move(end));
    } else if (it->second.waiting && now - it->second.waiting_since >= limits_.relay_wait) {
      // One end came and the other never did: its device got the "incoming" and ignored it,
      // or cannot reach us. The end that waits is told so, and the late one if it comes.
      const Ticket& t = it->second;
      const int waits = t.used[0] ? 0 : 1;
      const std::string other = t.side[1 - waits].device;
      const long long seconds = limits_.relay_wait.count();
      swept.lines.push_back(fill("túnel de {} sin pareja: {} no abrió el suyo en {} s (ticket {})",
                                 t.side[waits].device, other, seconds, short_secret(it->first)));
      if (auto end = spend(it, refusals::partner_gave_up())) {
        swept.gave_up.emplace_back(std::move(end),
                                   abandoned::partner_never_came(other, seconds, waits == 0));
      }
    }
    it = next;
  }
  std::erase_if(spent_, [&](const auto& entry) {
    return now - entry.second.issued >= limits_.ticket_lifetime;
  });
  return swept;
}

void TicketBook::clear() {
  Tickets dropped;
  dropped.swap(tickets_);
  spent_.clear();
  relays_.clear();
  waiting_.clear();
}

}  // namespace kalondra::rendezvous
