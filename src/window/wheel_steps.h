#pragma once
// Wheel movement in whole steps. Precision touchpads (and high-resolution wheels) report much
// less than one notch at a time: the fractions of each axis add up until they make a step, and
// one step goes out per whole notch. Turning the other way starts that axis afresh, so a
// remainder left from one direction never cancels or delays the first step of the other.

#include <cstdint>

namespace kalondra::window {

struct WheelSteps {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const WheelSteps&) const = default;
};

class WheelAccumulator {
 public:
  // Adds a movement in notches (positive y forward, positive x to the right) and returns the
  // whole steps it completes; the fraction left over waits for the next movement. Steps beyond
  // the 16-bit range are dropped with what is left of that movement; not-a-number counts as 0.
  WheelSteps add(double x, double y);
  void reset();

 private:
  static std::int16_t take(double& remainder, double delta);

  double x_ = 0;
  double y_ = 0;
};

}  // namespace kalondra::window
