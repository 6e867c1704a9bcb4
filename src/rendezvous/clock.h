#pragma once
// Time as the rendezvous core sees it. The server uses the steady clock; tests move a fake one
// forward so that ticket expiry and rate windows need no sleeping.

#include <chrono>

namespace kalondra::rendezvous {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace kalondra::rendezvous
