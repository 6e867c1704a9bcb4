// X11: an event sent to a window that no longer exists is answered with BadWindow; for the
// wake-ups (X_SendEvent) that answer is dropped, everything else goes to the handler that was
// there before.

#include "window/late_wakeups.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>

namespace kalondra::window {

namespace {

std::atomic<XErrorHandler> previous{nullptr};

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  const XErrorHandler next = previous.load();
  return next ? next(display, error) : 0;
}

}  // namespace

void tolerate_late_wakeups() {
  const XErrorHandler before = XSetErrorHandler(on_x_error);
  if (before != on_x_error) previous.store(before);
}

}  // namespace kalondra::window
