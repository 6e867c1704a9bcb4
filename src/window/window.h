#pragma once
// The window application: one window on the main thread showing the home screen or the remote
// screen, turning the user's actions into edits of the connect form, commands to the driver and
// input events for the host. Reached through SDL2, which also runs on Win32.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/font.h"
#include "window/link.h"

namespace kalondra::window {

// What the window holds of the shared objects.
struct WindowLinks {
  Shared shared;
  CommandSender commands;
};

// The window system's event loop. Created on the main thread before the driver starts, so that
// the driver can be handed the proxy; then run on the same thread until the window closes.
class EventLoop {
 public:
  // Fails (with the window system's own text) when no window system can be reached.
  static Result<std::unique_ptr<EventLoop>> create();
  virtual ~EventLoop() = default;

  // Wakes the loop from any thread; false once the loop has ended.
  virtual EventProxy proxy() = 0;

  // Opens the window and serves it until the close request. `err` receives the lines the window
  // writes to the standard error stream. The exit code: 0 when the loop ended normally.
  virtual int run(std::string title, std::unique_ptr<ui::Font> font, WindowLinks links,
                  std::function<void(std::string_view)> err) = 0;
};

}  // namespace kalondra::window
