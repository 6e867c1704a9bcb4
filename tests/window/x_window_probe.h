#pragma once
// Reads what a test's X server shows of a top-level window, from a connection of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Moves the server's pointer to (x, y) inside the mapped window titled `title`, as a user's
// mouse would; false while no such window is shown.
bool move_pointer(const std::string& display, const std::string& title, int x, int y);

}  // namespace kalondra::testing

namespace kalondra::testing {

// What an X connection's error handler saw: the request codes of the errors it was given.
struct ErrorsSeen {
  std::vector<int> requests;
};

// Installs a handler that records into `seen` (as the X library's default one would report),
// then calls `install` (which may put its own handler in front of it). Then, on a connection of
// its own: sends an event to a window that was already destroyed, and maps that window. Restores
// the X library's default handler before it returns.
void errors_around_a_destroyed_window(const std::string& display, ErrorsSeen& seen,
                                      void (*install)());

}  // namespace kalondra::testing
