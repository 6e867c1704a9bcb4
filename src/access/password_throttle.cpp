#include "access/password_throttle.h"

#include <algorithm>

namespace kalondra::access {

void PasswordThrottle::prune(Window& w, Clock::time_point now) {
  while (!w.empty() && now - w.front() >= std::chrono::minutes(1)) w.pop_front();
}

// One second for the first failure past the free ones, then twice as long each time.
PasswordThrottle::Clock::duration PasswordThrottle::delay(std::size_t failures, unsigned free) {
  if (failures <= free) return Clock::duration::zero();
  const std::size_t doublings = std::min<std::size_t>(failures - free - 1, 16);
  return std::min<Clock::duration>(std::chrono::seconds(1) * (1LL << doublings), kLongest);
}

PasswordThrottle::Clock::duration PasswordThrottle::failed(const std::string& viewer,
                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = by_viewer_.begin(); it != by_viewer_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? by_viewer_.erase(it) : std::next(it);
  }
  prune(total_, now);
  Window& mine = by_viewer_[viewer];
  mine.push_back(now);
  total_.push_back(now);
  return std::max(delay(mine.size(), kFreePerViewer), delay(total_.size(), kFreeInTotal));
}

}  // namespace kalondra::access
