#include "x_state.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace kalondra::testing {
namespace {

using Connection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

Connection open(const std::string& display) {
  return Connection(XOpenDisplay(display.c_str()), &XCloseDisplay);
}

}  // namespace

PointerState pointer_state(const std::string& display) {
  PointerState state;
  auto d = open(display);
  if (!d) return state;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &state.x, &state.y, &wx, &wy,
                &mask);
  state.buttons[0] = (mask & Button1Mask) != 0;
  state.buttons[1] = (mask & Button3Mask) != 0;
  state.buttons[2] = (mask & Button2Mask) != 0;
  return state;
}

bool key_is_down(const std::string& display, const std::string& keysym_name) {
  auto d = open(display);
  if (!d) return false;
  const KeySym keysym = XStringToKeysym(keysym_name.c_str());
  if (keysym == NoSymbol) return false;
  const KeyCode code = XKeysymToKeycode(d.get(), keysym);
  if (code == 0) return false;
  char keys[32];
  XQueryKeymap(d.get(), keys);
  return ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

}  // namespace kalondra::testing

namespace kalondra::testing {

std::optional<unsigned long> screen_pixel(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<unsigned long> colour;
  if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
    colour = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return colour;
}

}  // namespace kalondra::testing

namespace kalondra::testing {

bool request_close(const std::string& display, unsigned long window) {
  auto d = open(display);
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &event) != 0;
  XSync(d.get(), False);
  return sent;
}

}  // namespace kalondra::testing
