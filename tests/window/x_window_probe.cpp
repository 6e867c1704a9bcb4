#include "x_window_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>

namespace kalondra::testing {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

bool titled(Display* display, Window window, const std::string& title) {
  XTextProperty name{};
  if (!XGetTextProperty(display, window, &name, XA_WM_NAME) || !name.value) return false;
  const bool same = name.format == 8 && name.nitems == title.size() &&
                    std::memcmp(name.value, title.data(), title.size()) == 0;
  XFree(name.value);
  return same;
}

// Searches the root's children and their children (a window manager may reparent).
std::optional<Window> find_window(Display* display, Window parent, const std::string& title,
                                  int depth) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    if (titled(display, children[i], title)) {
      found = children[i];
    } else if (depth > 0) {
      found = find_window(display, children[i], title, depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<std::uint32_t> window_pixel(const std::string& display_name, const std::string& title,
                                          int x, int y) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display.get());
  const auto window = find_window(display.get(), root, title, 1);
  if (!window) return std::nullopt;
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display.get(), *window, root, x, y, &root_x, &root_y, &child)) {
    return std::nullopt;
  }
  // Read from the root window, which always has contents, so that no X error can arise.
  std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(display.get(), root, root_x, root_y, 1, 1, AllPlanes, ZPixmap));
  if (!image) return std::nullopt;
  return static_cast<std::uint32_t>(XGetPixel(image.get(), 0, 0) & 0xFFFFFF);
}

std::optional<WindowSize> window_size(const std::string& display_name, const std::string& title) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
  if (!display) return std::nullopt;
  const auto window = find_window(display.get(), DefaultRootWindow(display.get()), title, 1);
  XWindowAttributes attributes{};
  if (!window || !XGetWindowAttributes(display.get(), *window, &attributes)) return std::nullopt;
  return WindowSize{attributes.width, attributes.height};
}

bool move_pointer(const std::string& display_name, const std::string& title, int x, int y) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
  if (!display) return false;
  const Window root = DefaultRootWindow(display.get());
  const auto window = find_window(display.get(), root, title, 1);
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!window ||
      !XTranslateCoordinates(display.get(), *window, root, x, y, &root_x, &root_y, &child)) {
    return false;
  }
  // Relative to the root, which always exists, so that no X error can arise.
  XWarpPointer(display.get(), None, root, 0, 0, 0, 0, root_x, root_y);
  XSync(display.get(), False);
  return true;
}

}  // namespace kalondra::testing

namespace kalondra::testing {

namespace {
ErrorsSeen* recording = nullptr;
int record_error(Display*, XErrorEvent* error) {
  if (recording) recording->requests.push_back(error->request_code);
  return 0;
}
}  // namespace

void errors_around_a_destroyed_window(const std::string& display, ErrorsSeen& seen,
                                      void (*install)()) {
  recording = &seen;
  XErrorHandler original = XSetErrorHandler(record_error);
  install();
  if (Display* d = XOpenDisplay(display.c_str())) {
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d, window);
    XSync(d, False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 32;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
    XMapWindow(d, window);
    XSync(d, False);
    XCloseDisplay(d);
  }
  XSetErrorHandler(original);
  recording = nullptr;
}

}  // namespace kalondra::testing
