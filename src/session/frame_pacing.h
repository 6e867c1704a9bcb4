#pragma once
// When the host asks its producer for the next frame. A frame is made from the newest screen at
// the moment it is asked for, so asking early queues stale pictures behind the link and asking
// late leaves the link idle. The pacer asks once so little of the previous frame is still
// unacknowledged that the rest leaves while the next one is made.
//
// Asking takes `preparing` (capture and encoding) before the new frame is written, and the
// acknowledgement of a byte comes a round trip after it left, so the link stays busy without a
// queue if the rest of the previous frame takes as long to leave as that:
// allowance = delivery rate × (round trip + preparing).
//
// The delivery rate is measured from acknowledged bytes, one asking to the next. Where the link
// idled in between (the allowance was too small) it reads low, the allowance grows and the idle
// time shrinks; where a queue formed it reads the link's own rate. So it settles on the link's
// rate with neither idle time nor a queue.

#include <chrono>
#include <cstdint>

#include "base/byte_stream.h"

namespace kalondra::session {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The session asks for the next frame now.
  void asked(Clock::time_point now = Clock::now());
  // The frame it asked for has arrived.
  void arrived(Clock::time_point now = Clock::now());
  // What may stay unacknowledged before the next asking: nothing before the first measurement.
  std::uint64_t allowance() const { return allowance_; }
  // The stream's progress once the allowance was reached: the next allowance follows.
  void acknowledged(const SendProgress& progress, Clock::time_point now = Clock::now());
  // Bytes per second acknowledged lately; 0 before two measurements.
  double delivery_rate() const { return rate_; }

 private:
  Clock::time_point asked_at_;
  std::chrono::nanoseconds preparing_{0};
  bool seen_ = false;
  Clock::time_point seen_at_;
  std::uint64_t acknowledged_ = 0;
  double rate_ = 0;
  std::uint64_t allowance_ = 0;
};

}  // namespace kalondra::session
