#include "capture/test_pattern.h"

namespace kalondra::capture {

Result<std::optional<RawFrame>> TestPattern::next_frame() {
  RawFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.stride = std::size_t{kWidth} * 4;
  frame.pixels.resize(frame.stride * kHeight);
  const auto base = static_cast<std::uint8_t>(counter_ * 7u);
  std::uint8_t* p = frame.pixels.data();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      *p++ = static_cast<std::uint8_t>(base + x);
      *p++ = static_cast<std::uint8_t>(base + y);
      *p++ = static_cast<std::uint8_t>(base + x + y);
      *p++ = 255;
    }
  }
  ++counter_;  // unsigned: wraps at 2^32
  return frame;
}

DisplayInfo TestPattern::info() const { return {0, kWidth, kHeight, true}; }

}  // namespace kalondra::capture
