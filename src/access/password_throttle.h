#pragma once
// Slows down wrong-password answers on the sharing side, so that guessing a 6-character
// password stays hopeless even from many fresh identities, while the person who knows it is
// answered at once. Failures are counted over the last minute, per viewer identity and in
// total; past a few of them, each wrong answer waits twice as long as the one before.
// Thread-safe: every session of one sharing run consults the same throttle.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kalondra::access {

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned kFreePerViewer = 3;  // failures of one identity before delays
  static constexpr unsigned kFreeInTotal = 10;   // failures of everyone before delays
  static constexpr Clock::duration kLongest = std::chrono::seconds(30);

  // Records a wrong password from `viewer` (its public key) and returns how long to wait before
  // saying so.
  Clock::duration failed(const std::string& viewer, Clock::time_point now);

 private:
  using Window = std::deque<Clock::time_point>;
  static void prune(Window& w, Clock::time_point now);
  static Clock::duration delay(std::size_t failures, unsigned free);

  std::mutex mutex_;
  std::unordered_map<std::string, Window> by_viewer_;
  Window total_;
};

}  // namespace kalondra::access
