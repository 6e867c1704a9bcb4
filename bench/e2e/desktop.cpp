#include "desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/fill.h"

namespace kalondra::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

constexpr const char* kFont = "DejaVu Sans Mono";
constexpr const char* kFocusedTitle = "kalondra-terminal";
constexpr const char* kClockTitle = "kalondra-reloj";
constexpr int kInternalBorder = 2;  // xterm's -b: pixels between the window's edge and its cells
constexpr int kColumns = 90, kRows = 20;

// Window managers tried in this order; the first one found on the PATH runs the desktop.
constexpr const char* kWindowManagers[] = {"openbox", "fluxbox", "icewm", "xfwm4", "twm"};

// Whether `name` is an executable file in one of the PATH's folders.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const auto file = std::filesystem::path(folder) / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// SIGTERM, and SIGKILL when that does not end it within a few seconds. Only `program`'s own
// process ID is signalled.
void end(ChildProcess& program) {
  if (program.ended()) return;
  ::kill(program.pid(), SIGTERM);
  if (!program.wait(3s)) program.stop(SIGKILL);
}

std::string title_of(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) out = name;
  if (name != nullptr) XFree(name);
  return out;
}

// The first viewable window below `parent` whose title is `title`.
Window find_window(Display* d, Window parent, const std::string& title) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes a{};
    if (title_of(d, children[i]) == title && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable) {
      found = children[i];
    } else {
      found = find_window(d, children[i], title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

Result<Window> wait_for_window(Display* d, const std::string& title) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (Window w = find_window(d, DefaultRootWindow(d), title)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return fail(fill("la ventana «{}» no apareció", title), ErrorKind::Timeout);
}

Rect place_of(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// Whether the input focus is on `w` or a window inside it.
bool focused(Display* d, Window w) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  while (focus != 0 && focus != PointerRoot) {
    if (focus == w) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// Asks the window manager to activate `w` (as a pager would), or raises it and sets the focus
// directly.
void activate(Display* d, Window w, bool ask_manager) {
  if (ask_manager) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
  } else {
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  }
  XSync(d, False);
}

}  // namespace

Result<std::unique_ptr<Desktop>> Desktop::start(const std::string& logs) {
  auto desktop = std::unique_ptr<Desktop>(new Desktop());
  if (auto up = desktop->bring_up(logs); !up) {
    return std::unexpected(std::move(up.error()).context("preparando el escritorio de prueba"));
  }
  return desktop;
}

Result<> Desktop::bring_up(const std::string& logs) {
  // The display number comes on the pipe of the standard output.
  auto server = ChildProcess::start(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
      {}, logs + "/xvfb.err");
  if (!server) return fail("no se pudo arrancar Xvfb (¿está instalado?)");
  server_.emplace(std::move(*server));
  auto number = server_->read_line(20s);
  if (!number || number->empty())
    return fail("Xvfb no dijo su número de pantalla", ErrorKind::Timeout);
  name_ = ":" + *number;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) return fail(fill("no se pudo abrir la pantalla {}", name_));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    return fail("la pantalla no tiene XTest");
  }
  const std::map<std::string, std::string> env = {{"DISPLAY", name_}};

  for (const char* needed : {"xterm", "xclock"}) {
    if (!on_path(needed))
      return fail(fill("falta el programa {} (scripts/install-deps lo instala)", needed));
  }

  // The window manager, when one is installed. One that follows the conventions takes the
  // manager selection WM_S0 or names its check window on the root once it is ready; for any
  // other, a second is given.
  for (const char* candidate : kWindowManagers) {
    if (!on_path(candidate)) continue;
    auto manager = ChildProcess::start({candidate}, env, logs + "/" + candidate + ".err");
    if (!manager) return fail(fill("no se pudo arrancar {}", candidate));
    window_manager_.emplace(std::move(*manager));
    window_manager_name_ = candidate;
    const Atom selection = XInternAtom(display_, "WM_S0", False);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    auto ready = [&] {
      if (XGetSelectionOwner(display_, selection) != None) return true;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool named =
          XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                             &type, &format, &items, &after, &data) == Success &&
          items == 1;
      if (data != nullptr) XFree(data);
      return named;
    };
    const auto deadline = Clock::now() + 1s;
    while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (window_manager_->wait(0ms)) return fail(fill("{} terminó al arrancar", candidate));
    break;
  }

  // Three terminals full of text covering the screen, then the clock.
  struct Filled {
    const char* geometry;
    const char* command;
  };
  const Filled filled[] = {
      {"120x31+0+0", "ls -lR /usr/share/doc | head -500; exec sh"},
      {"120x31+960+0", "ls -lR /usr/lib | head -500; exec sh"},
      {"240x30+0+560", "ls -lR /usr/include | head -500; exec sh"},
  };
  int index = 0;
  for (const auto& f : filled) {
    const std::string title = fill("kalondra-fondo-{}", index++);
    auto xterm = ChildProcess::start({"xterm", "-T", title, "-fa", kFont, "-fs", "10", "-geometry",
                                      f.geometry, "-e", "sh", "-c", f.command},
                                     env, logs + "/" + title + ".err");
    if (!xterm) return fail("no se pudo arrancar xterm (¿está instalado?)");
    programs_.push_back(std::move(*xterm));
    if (auto w = wait_for_window(display_, title); !w) return std::unexpected(std::move(w.error()));
  }
  auto clock = ChildProcess::start(
      {"xclock", "-title", kClockTitle, "-update", "1", "-geometry", "150x150-0+0"}, env,
      logs + "/xclock.err");
  if (!clock) return fail("no se pudo arrancar xclock (¿está instalado?)");
  programs_.push_back(std::move(*clock));
  auto clock_window = wait_for_window(display_, kClockTitle);
  if (!clock_window) return std::unexpected(std::move(clock_window.error()));
  clock_ = place_of(display_, *clock_window);

  // The focused terminal: a shell with a two-character prompt on its first line, black on
  // white, its cursor a steady block.
  auto focused_xterm = ChildProcess::start({"xterm",
                                            "-T",
                                            kFocusedTitle,
                                            "-fa",
                                            kFont,
                                            "-fs",
                                            "12",
                                            "-bg",
                                            "white",
                                            "-fg",
                                            "black",
                                            "-b",
                                            std::to_string(kInternalBorder),
                                            "-geometry",
                                            fill("{}x{}+500+330", kColumns, kRows),
                                            "-xrm",
                                            "XTerm*cursorBlink: false",
                                            "-e",
                                            "env",
                                            "-u",
                                            "ENV",
                                            "PS1=$ ",
                                            "sh"},
                                           env, logs + "/" + kFocusedTitle + ".err");
  if (!focused_xterm) return fail("no se pudo arrancar xterm (¿está instalado?)");
  programs_.push_back(std::move(*focused_xterm));
  auto terminal_window = wait_for_window(display_, kFocusedTitle);
  if (!terminal_window) return std::unexpected(std::move(terminal_window.error()));

  // A window manager is asked first; one that does not take the request within a second gets
  // the focus set under it.
  const auto deadline = Clock::now() + 10s;
  for (int attempt = 0; !focused(display_, *terminal_window) && Clock::now() < deadline;
       ++attempt) {
    activate(display_, *terminal_window, !window_manager_name_.empty() && attempt < 10);
    std::this_thread::sleep_for(100ms);
  }
  if (!focused(display_, *terminal_window)) return fail("el terminal no recibió el foco");

  Terminal& t = terminal_;
  t.window = place_of(display_, *terminal_window);
  t.columns = kColumns;
  t.rows = kRows;
  t.cell_width = (t.window.width - 2 * kInternalBorder) / kColumns;
  t.cell_height = (t.window.height - 2 * kInternalBorder) / kRows;
  t.text = {t.window.x + kInternalBorder, t.window.y + kInternalBorder, t.cell_width * kColumns,
            t.cell_height * kRows};
  if (t.cell_width <= 0 || t.cell_height <= 0) {
    return fail(fill("el terminal mide {}x{}: demasiado pequeño", t.window.width, t.window.height));
  }
  if (t.window.overlaps(clock_)) return fail("el reloj tapa el terminal");
  if (t.window.x < 0 || t.window.y < 0 || t.window.x + t.window.width > 1920 ||
      t.window.y + t.window.height > 1080) {
    return fail("el terminal no cabe en la pantalla");
  }
  return {};
}

Desktop::~Desktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) end(*it);
  if (window_manager_) end(*window_manager_);
  if (server_) end(*server_);
}

void Desktop::press(unsigned code, bool down) {
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
}

void Desktop::key(unsigned long keysym) {
  const unsigned code = XKeysymToKeycode(display_, keysym);
  if (code == 0) return;
  const bool shift = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0) != keysym;
  const unsigned shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  if (shift) press(shift_code, true);
  press(code, true);
  press(code, false);
  if (shift) press(shift_code, false);
  XSync(display_, False);
}

void Desktop::control_key(unsigned long keysym) {
  const unsigned control = XKeysymToKeycode(display_, XK_Control_L);
  const unsigned code = XKeysymToKeycode(display_, keysym);
  press(control, true);
  press(code, true);
  press(code, false);
  press(control, false);
  XSync(display_, False);
}

void Desktop::type(const std::string& text, std::chrono::milliseconds gap) {
  for (char c : text) {
    key(c == '\n' ? XK_Return : static_cast<unsigned long>(static_cast<unsigned char>(c)));
    std::this_thread::sleep_for(gap);
  }
}

}  // namespace kalondra::bench
