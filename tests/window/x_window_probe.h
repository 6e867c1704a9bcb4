#pragma once
// Reads what a test's X server shows of a top-level window, from a connection of its own.

#include <cstdint>
#include <optional>
#include <string>

namespace kalondra::testing {

// The 0xRRGGBB pixel at (x, y) inside the mapped window titled `title`, read from the screen;
// nothing while no such window is shown.
std::optional<std::uint32_t> window_pixel(const std::string& display, const std::string& title,
                                          int x, int y);

struct WindowSize {
  int width = 0, height = 0;
};
// The size of the mapped window titled `title`; nothing while no such window is shown.
std::optional<WindowSize> window_size(const std::string& display, const std::string& title);

}  // namespace kalondra::testing
