#include "x_full_screen_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace kalondra::testing {

namespace {

constexpr long kRemove = 0, kAdd = 1, kToggle = 2;

bool other_manager = false;
int note_other_manager(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) other_manager = true;
  return 0;
}
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The manager's connection and what it knows of the windows.
struct Connection {
  Display* display = nullptr;
  Window root = 0, check = 0;
  Atom state = 0, full_screen = 0;
  struct Place {
    int x, y;
    unsigned width, height;
  };
  std::map<Window, Place> before;  // windows in full screen, and where they were

  ~Connection() {
    if (display) XCloseDisplay(display);
  }

  void set_state(Window window, bool full) {
    if (full) {
      XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&full_screen), 1);
    } else {
      XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
    }
  }

  void change(Window window, long action) {
    const bool is_full = before.contains(window);
    const bool want = action == kAdd || (action == kToggle && !is_full);
    if (action == kRemove || !want) {
      if (!is_full) return;
      const Place place = before[window];
      before.erase(window);
      XMoveResizeWindow(display, window, place.x, place.y, place.width, place.height);
      set_state(window, false);
      return;
    }
    if (is_full) return;
    Window ignored_root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, window, &ignored_root, &x, &y, &width, &height, &border, &depth)) {
      return;
    }
    before[window] = {x, y, width, height};
    const int screen = DefaultScreen(display);
    XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen)));
    set_state(window, true);
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case MapRequest:
        XMapWindow(display, event.xmaprequest.window);
        break;
      case ConfigureRequest: {
        const XConfigureRequestEvent& request = event.xconfigurerequest;
        if (before.contains(request.window)) break;  // a window in full screen stays so
        XWindowChanges changes{};
        changes.x = request.x;
        changes.y = request.y;
        changes.width = request.width;
        changes.height = request.height;
        changes.border_width = request.border_width;
        changes.sibling = request.above;
        changes.stack_mode = request.detail;
        XConfigureWindow(display, request.window, static_cast<unsigned>(request.value_mask),
                         &changes);
        break;
      }
      case ClientMessage: {
        const XClientMessageEvent& message = event.xclient;
        if (message.message_type != state || message.format != 32) break;
        if (static_cast<Atom>(message.data.l[1]) == full_screen ||
            static_cast<Atom>(message.data.l[2]) == full_screen) {
          change(message.window, message.data.l[0]);
        }
        break;
      }
      case DestroyNotify:
        before.erase(event.xdestroywindow.window);
        break;
      default:
        break;
    }
  }
};

// In the manager's process: takes the display over, says so on `ready` (one byte: 1 managed,
// 0 not), then serves it until the process is ended.
[[noreturn]] void manage(const std::string& name, int ready) {
  Connection connection;
  connection.display = XOpenDisplay(name.c_str());
  char answer = 0;
  if (!connection.display) {
    (void)!write(ready, &answer, 1);
    _exit(1);
  }
  Display* display = connection.display;
  connection.root = DefaultRootWindow(display);
  XSetErrorHandler(note_other_manager);
  XSelectInput(display, connection.root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display, False);
  if (other_manager) {
    (void)!write(ready, &answer, 1);
    _exit(1);
  }
  // Windows come and go under it while it works: errors about them change nothing.
  XSetErrorHandler(ignore_errors);

  // What it supports, and the check window that says a manager is there.
  connection.state = XInternAtom(display, "_NET_WM_STATE", False);
  connection.full_screen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  Atom supported[] = {connection.state, connection.full_screen};
  XChangeProperty(display, connection.root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(supported), 2);
  connection.check = XCreateSimpleWindow(display, connection.root, -10, -10, 1, 1, 0, 0, 0);
  const Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  for (Window window : {connection.root, connection.check}) {
    XChangeProperty(display, window, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&connection.check), 1);
  }
  const char name_text[] = "gestor de prueba";
  XChangeProperty(display, connection.check, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name_text), sizeof name_text - 1);
  XSync(display, False);
  answer = 1;
  (void)!write(ready, &answer, 1);
  close(ready);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    connection.handle(event);
    XFlush(display);
  }
}

}  // namespace

std::unique_ptr<FullScreenManager> FullScreenManager::start(const std::string& name) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return nullptr;
  }
  if (pid == 0) {
    close(pipe_ends[0]);
    manage(name, pipe_ends[1]);
  }
  close(pipe_ends[1]);
  char answer = 0;
  const bool managed = read(pipe_ends[0], &answer, 1) == 1 && answer == 1;
  close(pipe_ends[0]);
  std::unique_ptr<FullScreenManager> manager(new FullScreenManager(pid));
  if (!managed) return nullptr;  // the destructor has ended the process
  return manager;
}

FullScreenManager::~FullScreenManager() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace kalondra::testing
