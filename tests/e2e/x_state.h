#pragma once
// What an X server reports about its pointer and keyboard, for checking injected input. Kept out
// of test files so that Xlib's macros do not meet GoogleTest's.

#include <optional>
#include <string>

namespace kalondra::testing {

struct PointerState {
  int x = -1;
  int y = -1;
  bool buttons[3] = {};  // left, right, middle
};

// Each call opens its own connection, so keyboard-map changes made by others are seen.
PointerState pointer_state(const std::string& display);
// Whether the key that produces `keysym_name` (an X keysym name such as "Shift_L") is down;
// false also when no key produces it.
bool key_is_down(const std::string& display, const std::string& keysym_name);

}  // namespace kalondra::testing

namespace kalondra::testing {

// The colour (0xRRGGBB) of one pixel of the root window, or nothing when it cannot be read.
std::optional<unsigned long> screen_pixel(const std::string& display, int x, int y);

}  // namespace kalondra::testing

namespace kalondra::testing {

// Asks `window` to close as a window manager does when its close button is pressed
// (WM_DELETE_WINDOW); false when the request could not be sent.
bool request_close(const std::string& display, unsigned long window);

}  // namespace kalondra::testing
