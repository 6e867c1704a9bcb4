#pragma once
// The window application without the window system: the connect form, the focus, the pointer and
// the scale, and what each user action does to them, to the driver or to the host. The event
// loop translates the window system's events into the calls below and repaints when asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "input/input_event.h"
#include "ui/canvas.h"
#include "ui/font.h"
#include "ui/image_controls.h"
#include "ui/shared.h"
#include "ui/viewer_bar.h"
#include "window/link.h"
#include "window/wheel_steps.h"

namespace kalondra::window {

// The logical key of a keyboard event.
struct NamedKey {
  input::KeyName key;  // a key of the key table
};
struct SpaceBar {};
struct KeyText {
  std::string text;  // UTF-8, one or more characters
  // The key's own character under Control or Alt: part of a shortcut rather than text.
  bool with_control = false;
  bool with_alt = false;
};
struct OtherKey {};  // a dead key, an unidentified key, a key without text
using LogicalKey = std::variant<NamedKey, SpaceBar, KeyText, OtherKey>;

enum class MouseButton { Left, Right, Middle, Other };

// A wheel movement in notches (lines) or in pixels, positive y forward, positive x to the right.
struct WheelLines {
  double x = 0, y = 0;
};
struct WheelPixels {
  double x = 0, y = 0;
};
using WheelDelta = std::variant<WheelLines, WheelPixels>;

class WindowApp {
 public:
  WindowApp(std::string title, std::unique_ptr<ui::Font> font, Shared shared,
            CommandSender commands);

  const std::string& title() const { return title_; }

  void key(const LogicalKey& key, bool pressed);
  // In physical pixels of the client area.
  void pointer_moved(double x, double y);
  // While viewing, whole notches go to the host; fractions add up until they make one.
  void wheel(const WheelDelta& delta);
  void mouse_button(MouseButton button, bool pressed);
  // Stores the display's scale; a repaint is asked only when it changed.
  void scale_changed(float scale);
  void wake(UiEvent event);
  // The window lost the keyboard: every key and button sent down to the host is released, and
  // a wheel's unsent fractions are dropped.
  void focus_lost();
  // The window is about to close (a close request, Alt+F4, the end of the run): the same.
  void closing();
  // Where Control+V in the connect form takes its text from (the window system's clipboard).
  void set_clipboard(std::function<std::string()> read) { clipboard_ = std::move(read); }

  // True once after something asked for a repaint.
  bool take_repaint_request() { return std::exchange(repaint_requested_, false); }
  // Once after the viewer entered (true) or left (false) full screen: the window system is to
  // follow. The repaint that follows draws the viewer screen for the new size.
  std::optional<bool> take_full_screen_change() { return std::exchange(full_screen_change_, {}); }
  // Draws the home or the viewer screen, whichever the shared state's viewing flag chooses.
  void repaint(ui::Canvas& canvas);

  float scale() const { return scale_; }
  ui::Focus focus() const { return focus_; }
  const ui::TextField& id_field() const { return id_field_; }
  const ui::TextField& password_field() const { return password_field_; }
  // Full screen (only while viewing): F11 or the bar's button enters and leaves it, Escape leaves
  // it; neither key reaches the host then. The bar shows once the pointer reaches the top edge
  // and hides once it leaves the bar.
  bool full_screen() const { return full_screen_; }
  bool bar_shown() const { return !full_screen_ || bar_revealed_; }
  // Where the screens last drew the bar's controls and the recent devices.
  const ui::ViewerBar& bar() const { return bar_; }
  const std::vector<ui::RecentChip>& recent_chips() const { return recent_chips_; }

 private:
  bool viewing();
  // This machine's screen is watched: the sharing card stands where the connect form was.
  bool sharing();
  void submit();
  // Full screen: the key events it takes for itself (true), which then never reach the host.
  bool full_screen_key(input::KeyName key, bool pressed);
  void set_full_screen(bool on);
  void type_text(const std::string& text);
  // Sends the event to the host and keeps track of what it holds down there.
  void send_input(const input::InputEvent& event);
  // Releases on the host every character, key and button sent down and not up yet.
  void release_all();

  std::string title_;
  std::unique_ptr<ui::Font> font_;
  Shared shared_;
  CommandSender commands_;
  ui::TextField id_field_;
  ui::TextField password_field_;
  ui::Focus focus_ = ui::Focus::Id;
  ui::Rect connect_button_;
  ui::Rect stop_sharing_button_;  // empty unless the sharing card is shown
  ui::ViewerBar bar_;             // the viewer bar's controls as last drawn
  ui::Rect image_rect_;
  std::vector<ui::RecentChip> recent_chips_;  // as the home screen last drew them
  bool full_screen_ = false;
  bool bar_revealed_ = false;  // full screen: the pointer reached the top edge
  std::optional<bool> full_screen_change_;
  std::set<std::uint8_t> keys_kept_;  // F11 and Escape gone down for full screen, not to the host
  double pointer_x_ = 0, pointer_y_ = 0;
  float scale_ = 1.0f;
  bool repaint_requested_ = false;
  WheelAccumulator wheel_steps_;  // the fractions of a notch not sent yet
  std::function<std::string()> clipboard_;
  // What the host holds down because of this window.
  std::set<char32_t> chars_down_;
  std::set<std::uint8_t> keys_down_;
  std::set<std::uint8_t> buttons_down_;
};

// The full Unicode upper-case form of one character, as UTF-8 (German sharp s gives "SS").
std::string full_upper_case(char32_t c);

}  // namespace kalondra::window
