#include "session/frame_pacing.h"

namespace kalondra::session {

void FramePacer::asked(Clock::time_point now) { asked_at_ = now; }

void FramePacer::arrived(Clock::time_point now) {
  preparing_ = (3 * preparing_ + (now - asked_at_)) / 4;
}

void FramePacer::acknowledged(const SendProgress& progress, Clock::time_point now) {
  if (seen_ && now > seen_at_ && progress.acknowledged >= acknowledged_) {
    const double sample = static_cast<double>(progress.acknowledged - acknowledged_) /
                          std::chrono::duration<double>(now - seen_at_).count();
    rate_ = rate_ == 0 ? sample : (rate_ + sample) / 2;
  }
  seen_ = true;
  seen_at_ = now;
  acknowledged_ = progress.acknowledged;
  const double seconds = std::chrono::duration<double>(progress.round_trip + preparing_).count();
  allowance_ = static_cast<std::uint64_t>(rate_ * seconds);
}

}  // namespace kalondra::session
