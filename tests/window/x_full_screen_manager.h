#pragma once
// A window manager of the least kind for a test's private X server, in a process of its own (so
// that its X errors, about windows that went away under it, never meet the test's handlers): it
// maps and configures windows as they ask, and honours the window-manager hint for full screen
// (_NET_WM_STATE_FULLSCREEN) by covering the screen with the window, and putting it back where
// it was once the hint is taken off. Its process is ended, by its id, with the object.

#include <sys/types.h>

#include <memory>
#include <string>

namespace kalondra::testing {

class FullScreenManager {
 public:
  // Once it manages the display; nothing when the display cannot be opened or another manager
  // runs there. Start it before the program under test opens its window.
  static std::unique_ptr<FullScreenManager> start(const std::string& display);
  ~FullScreenManager();
  FullScreenManager(const FullScreenManager&) = delete;
  FullScreenManager& operator=(const FullScreenManager&) = delete;

 private:
  explicit FullScreenManager(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace kalondra::testing
