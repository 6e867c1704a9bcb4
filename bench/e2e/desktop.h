#pragma once
// A desktop for the benchmarks of what a user feels, on a private X server:
//
//   Xvfb 1920x1080x24 on a display number it picks itself (-displayfd), a window manager when
//   one is installed (openbox, fluxbox, icewm, xfwm4 or twm, the first found; none otherwise),
//   three xterms full of text covering the screen, an xclock ticking every second in the
//   top-right corner, and in front of them one focused xterm running a shell at an empty
//   prompt on its first line.
//
// Keys are typed into the focused shell through XTest, as a keyboard would. Every program is
// started here with DISPLAY pointed at this server and is stopped here by its process ID when
// the desktop goes (SIGTERM, then SIGKILL for one that does not end within a few seconds), the
// X server last.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"

typedef struct _XDisplay Display;  // Xlib's macros stay out of the benchmark's files

namespace kalondra::bench {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool overlaps(const Rect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

// The focused terminal as the screen shows it.
struct Terminal {
  Rect window;  // the xterm's window on the screen
  Rect text;    // its character cells, inside the internal border
  int columns = 0, rows = 0;
  int cell_width = 0, cell_height = 0;
  Rect line(int row) const { return {text.x, text.y + row * cell_height, text.width, cell_height}; }
};

class Desktop {
 public:
  // Starts everything and waits until the focused shell has its input focus. `logs` is a folder
  // for the programs' error output.
  static Result<std::unique_ptr<Desktop>> start(const std::string& logs);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ":N", for the DISPLAY of the programs that share or look at this screen.
  const std::string& name() const { return name_; }
  const Terminal& terminal() const { return terminal_; }
  Rect clock() const { return clock_; }
  // The window manager's program name, or empty when the desktop runs without one.
  const std::string& window_manager() const { return window_manager_name_; }

  // One key down and up; `keysym` is an X keysym (a Latin-1 character is its own keysym).
  // Shift is held for characters on the key's second level. Returns once the server has the
  // events.
  void key(unsigned long keysym);
  // Ctrl + `keysym`.
  void control_key(unsigned long keysym);
  // Printable ASCII and '\n' (Return), with `gap` between keys.
  void type(const std::string& text, std::chrono::milliseconds gap);

 private:
  Desktop() = default;
  Result<> bring_up(const std::string& logs);
  void press(unsigned code, bool down);

  std::optional<testing::ChildProcess> server_;
  std::optional<testing::ChildProcess> window_manager_;
  std::string window_manager_name_;
  std::vector<testing::ChildProcess> programs_;  // stopped in reverse order
  std::string name_;
  Display* display_ = nullptr;
  Terminal terminal_;
  Rect clock_;
};

}  // namespace kalondra::bench
