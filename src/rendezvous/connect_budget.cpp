#include "rendezvous/connect_budget.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <utility>

namespace kalondra::rendezvous {
namespace {

constexpr auto kWindow = std::chrono::minutes(1);

void prune(std::deque<TimePoint>& w, TimePoint now) {
  while (!w.empty() && now - w.front() >= kWindow) w.pop_front();
}

}  // namespace

std::string network_of(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (ip.is_v4()) return ip.to_string();
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

Result<std::optional<Limit>> admit(const ConnectPlan& plan, const TakeWindows& take) {
  auto full = take(plan.first);
  if (!full) return std::unexpected(std::move(full.error()));
  if (!*full) return std::nullopt;
  if (plan.known || **full != plan.ceiling || plan.reserve.empty()) {
    return plan.first_kinds[**full];
  }
  // The ceiling is full: the address's few reserved requests a minute.
  auto reserved = take(plan.reserve);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (!*reserved) return std::nullopt;
  return plan.reserve_kinds[**reserved];
}

ConnectBudget::ConnectBudget(ConnectShares shares) : shares_(shares) {}

std::string ConnectBudget::pair_key(const std::string& a, const std::string& b) {
  return a < b ? a + "|" + b : b + "|" + a;
}

ConnectPlan ConnectBudget::plan(const std::string& requester, const std::string& address,
                                const std::string& target, TimePoint now) const {
  ConnectPlan p;
  p.known = known(requester, target, now);
  auto add = [&](std::string key, unsigned limit, Limit kind) {
    p.first.push_back({std::move(key), limit});
    p.first_kinds.push_back(kind);
  };
  // The requester's own limits first: nobody else can fill them.
  add("solicitante:" + requester, shares_.per_requester, Limit::ConnectsPerRequester);
  add("par:" + requester + ">" + target, shares_.per_pair, Limit::ConnectsPerPair);
  if (p.known) {
    add("conocidos:" + address, shares_.per_address, Limit::ConnectsPerAddress);
    return p;
  }
  add("direccion:" + address, shares_.per_address, Limit::ConnectsPerAddress);
  add("direccion_destino:" + address + ">" + target, shares_.per_address_to_target,
      Limit::ConnectsPerAddress);
  p.reserve = p.first;
  p.reserve_kinds = p.first_kinds;
  p.ceiling = p.first.size();
  add("destino:" + target, shares_.per_target, Limit::ConnectsPerTarget);
  if (shares_.reserved_per_address == 0) {
    p.reserve.clear();
    p.reserve_kinds.clear();
  } else {
    p.reserve.push_back({"reserva:" + address + ">" + target, shares_.reserved_per_address});
    p.reserve_kinds.push_back(Limit::ConnectsPerTarget);
  }
  return p;
}

std::optional<std::size_t> ConnectBudget::take(std::span<const ClusterWindow> windows,
                                               TimePoint now) {
  std::vector<Window*> counted;
  counted.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Window& w = windows_[windows[i].key];
    prune(w, now);
    if (w.size() >= windows[i].limit) {
      // Nothing counted: a window created on the way and still empty goes again.
      for (std::size_t j = 0; j <= i; ++j) {
        auto it = windows_.find(windows[j].key);
        if (it != windows_.end() && it->second.empty()) windows_.erase(it);
      }
      return i;
    }
    counted.push_back(&w);
  }
  for (Window* w : counted) w->push_back(now);
  return std::nullopt;
}

void ConnectBudget::remember_session(const std::string& a, const std::string& b, TimePoint now) {
  auto [it, fresh] = sessions_.insert_or_assign(pair_key(a, b), now);
  if (fresh && sessions_.size() > shares_.max_remembered) forget_oldest();
}

bool ConnectBudget::known(const std::string& a, const std::string& b, TimePoint now) const {
  auto it = sessions_.find(pair_key(a, b));
  return it != sessions_.end() && now - it->second < shares_.remember_sessions;
}

void ConnectBudget::forget_oldest() {
  std::vector<TimePoint> times;
  times.reserve(sessions_.size());
  for (const auto& [key, when] : sessions_) times.push_back(when);
  const std::size_t drop = std::max<std::size_t>(1, times.size() / 10);
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   times.end());
  const TimePoint cutoff = times[drop - 1];
  std::size_t dropped = 0;
  for (auto it = sessions_.begin(); it != sessions_.end() && dropped < drop;) {
    if (it->second <= cutoff) {
      it = sessions_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
}

void ConnectBudget::sweep(TimePoint now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? windows_.erase(it) : std::next(it);
  }
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second >= shares_.remember_sessions; });
}

}  // namespace kalondra::rendezvous
