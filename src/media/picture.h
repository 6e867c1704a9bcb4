#pragma once
// A decoded frame as the viewer hands it to the window: 3 bytes per pixel (red, green, blue),
// rows top to bottom without gaps.

#include <cstdint>
#include <vector>

namespace kalondra::media {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

}  // namespace kalondra::media
