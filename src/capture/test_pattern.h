#pragma once
// A synthetic screen: a diagonal colour ramp that shifts by 7 levels on every frame.

#include "capture/frame_source.h"

namespace kalondra::capture {

class TestPattern final : public FrameSource {
 public:
  static constexpr std::uint32_t kWidth = 1280;
  static constexpr std::uint32_t kHeight = 720;

  // Always a new image: pixel (x, y) of frame n is blue 7n+x, green 7n+y, red 7n+x+y (mod 256).
  Result<std::optional<RawFrame>> next_frame() override;
  DisplayInfo info() const override;

 private:
  std::uint32_t counter_ = 0;
};

}  // namespace kalondra::capture
