#include "platform/linux/x11.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/fill.h"

namespace kalondra::x11 {

namespace {

thread_local int last_error = 0;

int record_error(Display*, XErrorEvent* event) {
  last_error = event->error_code;
  return 0;
}

// A lost connection must not end the process: the handlers return, Xlib marks the connection
// dead and the thread using it sees its requests fail.
int ignore_io_error(Display*) { return 0; }

std::mutex lost_mutex;
std::set<Display*> lost;  // never freed, so an address cannot come back for a new connection

void keep_running(Display* display, void*) { mark_lost(display); }

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

}  // namespace

Result<DisplayPtr> open_display() {
  install_error_handler();
  const char* name = std::getenv("DISPLAY");
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display)
    return fail(fill("no se puede abrir la pantalla X \"{}\"", name ? name : ""), ErrorKind::Io);
  XSetIOErrorExitHandler(display.get(), keep_running, nullptr);
  return display;
}

void mark_lost(Display* display) {
  std::lock_guard lock(lost_mutex);
  lost.insert(display);
}

bool connection_lost(Display* display) {
  std::lock_guard lock(lost_mutex);
  return lost.contains(display);
}

int take_error() { return std::exchange(last_error, 0); }

Result<> sync_and_check(Display* display, const char* what) {
  if (connection_lost(display))
    return fail(fill("{}: conexión con la pantalla X perdida", what), ErrorKind::Io);
  XSync(display, False);
  if (connection_lost(display))
    return fail(fill("{}: conexión con la pantalla X perdida", what), ErrorKind::Io);
  if (const int code = take_error()) {
    char text[128] = {};
    XGetErrorText(display, code, text, sizeof text);
    return fail(fill("{}: error X {} ({})", what, code, std::string(text)), ErrorKind::Io);
  }
  return {};
}

}  // namespace kalondra::x11
