#include "rendezvous/request_limits.h"

#include <utility>

namespace kalondra::rendezvous {

void RequestLimits::prune(Window& w, TimePoint now) {
  while (!w.empty() && now - w.front() >= std::chrono::minutes(1)) w.pop_front();
}

bool RequestLimits::admit_new_device(const std::string& network, TimePoint now) {
  Window& minted = new_devices_by_network_[network];
  prune(minted, now);
  if (minted.size() >= limits_.new_devices_per_address) return false;
  minted.push_back(now);
  return true;
}

std::optional<RequestLimits::LookupRefused> RequestLimits::admit_lookup(ConnectionId conn,
                                                                        const std::string& address,
                                                                        TimePoint now) {
  Window& mine = lookups_by_conn_[conn];
  Window& from_there = lookups_by_address_[address];
  prune(mine, now);
  prune(from_there, now);
  const bool own = mine.size() >= limits_.lookups_per_connection;
  if (own || from_there.size() >= limits_.lookups_per_address) {
    ++tally_.refused;
    LookupRefused refused{own ? Limit::LookupsPerConnection : Limit::LookupsPerAddress,
                          own ? limits_.lookups_per_connection : limits_.lookups_per_address,
                          false};
    auto logged = lookup_refusal_logged_.find(conn);
    if (logged == lookup_refusal_logged_.end() || now - logged->second >= std::chrono::minutes(1)) {
      lookup_refusal_logged_[conn] = now;
      refused.log_now = true;
    }
    return refused;
  }
  mine.push_back(now);
  from_there.push_back(now);
  ++tally_.served;
  return std::nullopt;
}

void RequestLimits::forget(ConnectionId conn) {
  lookups_by_conn_.erase(conn);
  lookup_refusal_logged_.erase(conn);
}

RequestLimits::Tally RequestLimits::sweep(TimePoint now) {
  for (auto* windows : {&new_devices_by_network_, &lookups_by_address_}) {
    for (auto it = windows->begin(); it != windows->end();) {
      prune(it->second, now);
      it = it->second.empty() ? windows->erase(it) : std::next(it);
    }
  }
  return std::exchange(tally_, Tally{});
}

}  // namespace kalondra::rendezvous
