#pragma once
// Screen images painted pixel by pixel, for the encoder suites.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture/frame_source.h"

namespace kalondra::testing {

struct Bgr {
  std::uint8_t b, g, r;
};
using Painter = std::function<Bgr(std::uint32_t x, std::uint32_t y)>;

// A BGRX image of `paint`'s colours, rows `stride` bytes apart (0: packed). Row padding holds
// 0xA5, a value no pixel of the suites has, so that a leak into the image would show; byte 3 of
// every pixel is `fourth`.
inline capture::RawFrame painted_frame(std::uint32_t width, std::uint32_t height,
                                       const Painter& paint, std::size_t stride = 0,
                                       std::uint8_t fourth = 255) {
  if (stride == 0) stride = std::size_t{width} * 4;
  capture::RawFrame f{std::vector<std::uint8_t>(stride * height, 0xA5), stride, width, height};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const Bgr p = paint(x, y);
      std::uint8_t* px = f.pixels.data() + y * stride + std::size_t{x} * 4;
      px[0] = p.b;
      px[1] = p.g;
      px[2] = p.r;
      px[3] = fourth;
    }
  return f;
}

}  // namespace kalondra::testing
