#include "window/window_app.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "protocol/utf8.h"
#include "ui/screens.h"

namespace kalondra::window {

namespace {

constexpr std::size_t kIdMaxChars = 12;
constexpr std::size_t kPasswordMaxChars = 16;
constexpr double kPixelsPerWheelLine = 40.0;
constexpr auto kFullScreenKey = static_cast<input::KeyName>(input::kF1 + 10);  // F11

std::size_t char_count(const std::string& text) { return decode_utf8(text).size(); }

// Drops the last UTF-8 sequence; the fields only ever hold well-formed text.
void drop_last_char(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

// Truncated toward zero and limited to lo..hi; not-a-number gives 0.
double clamp_truncated(double value, double lo, double hi) {
  if (std::isnan(value)) return 0;
  return std::trunc(std::clamp(value, lo, hi));
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's mapping: the same for every user, whatever the system's language.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return map.get();
}

}  // namespace

std::string full_upper_case(char32_t c) {
  std::string source;
  append_utf8(source, c);
  const UCaseMap* map = root_case_map();
  if (!map) return source;
  // A single character grows to at most three (U+0390 gives three), each at most four bytes.
  char upper[32];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      ucasemap_utf8ToUpper(map, upper, static_cast<std::int32_t>(sizeof upper), source.data(),
                           static_cast<std::int32_t>(source.size()), &status);
  if (U_FAILURE(status) || length < 0 || length > static_cast<std::int32_t>(sizeof upper)) {
    return source;
  }
  return std::string(upper, static_cast<std::size_t>(length));
}

WindowApp::WindowApp(std::string title, std::unique_ptr<ui::Font> font, Shared shared,
                     CommandSender commands)
    : title_(std::move(title)),
      font_(std::move(font)),
      shared_(std::move(shared)),
      commands_(std::move(commands)) {
  id_field_.max_chars = kIdMaxChars;
  id_field_.digits_only = true;
  password_field_.max_chars = kPasswordMaxChars;
}

bool WindowApp::viewing() {
  std::lock_guard lock(shared_.state->mutex);
  return shared_.state->data.viewing;
}

bool WindowApp::sharing() {
  std::lock_guard lock(shared_.state->mutex);
  return !shared_.state->data.host_sessions.empty();
}

void WindowApp::key(const LogicalKey& key, bool pressed) {
  repaint_requested_ = true;
  if (viewing()) {
    if (const auto* named = std::get_if<NamedKey>(&key)) {
      if (!full_screen_key(named->key, pressed)) send_input(input::Key{named->key, pressed});
    } else if (std::holds_alternative<SpaceBar>(key)) {
      send_input(input::Char{U' ', pressed});
    } else if (const auto* text = std::get_if<KeyText>(&key)) {
      for (char32_t c : decode_utf8(text->text)) send_input(input::Char{c, pressed});
    }
    return;
  }
  if (!pressed) return;
  if (sharing()) return;  // the form is not shown: nothing types into it
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (named->key) {
      case input::kEnter:
        submit();
        break;
      case input::kTab:
        focus_ = focus_ == ui::Focus::Id ? ui::Focus::Password : ui::Focus::Id;
        break;
      case input::kBackspace:
        if (focus_ == ui::Focus::Id) drop_last_char(id_field_.text);
        if (focus_ == ui::Focus::Password) drop_last_char(password_field_.text);
        break;
      default:
        break;
    }
  } else if (const auto* text = std::get_if<KeyText>(&key)) {
    // Shortcuts type nothing in the form; Control+V types the clipboard's text, under the
    // field's own rules.
    if (!text->with_control && !text->with_alt) {
      type_text(text->text);
    } else if (text->with_control && !text->with_alt && (text->text == "v" || text->text == "V") &&
               clipboard_) {
      type_text(clipboard_());
    }
  }
}

bool WindowApp::full_screen_key(input::KeyName key, bool pressed) {
  if (!pressed) return keys_kept_.erase(key) > 0;
  if (keys_kept_.contains(key)) return true;  // a held key repeats: it acted once already
  if (key == kFullScreenKey || (key == input::kEscape && full_screen_)) {
    keys_kept_.insert(key);
    set_full_screen(key == kFullScreenKey && !full_screen_);
    return true;
  }
  return false;
}

void WindowApp::set_full_screen(bool on) {
  if (on == full_screen_) return;
  full_screen_ = on;
  bar_revealed_ = false;
  full_screen_change_ = on;
  repaint_requested_ = true;
}

void WindowApp::type_text(const std::string& text) {
  for (char32_t c : decode_utf8(text)) {
    if (focus_ == ui::Focus::Id) {
      if (char_count(id_field_.text) < id_field_.max_chars && c >= U'0' && c <= U'9') {
        append_utf8(id_field_.text, c);
      }
    } else if (focus_ == ui::Focus::Password) {
      const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
      if (char_count(password_field_.text) < password_field_.max_chars && !control) {
        // The upper-case form may be longer than one character, so the field can end up to
        // two characters past its limit.
        password_field_.text += full_upper_case(c);
      }
    }
  }
}

void WindowApp::submit() {
  std::string id(protocol::trim_unicode_space(id_field_.text));
  std::string password(protocol::trim_unicode_space(password_field_.text));
  if (!id.empty() && !password.empty()) {
    commands_.send(Connect{std::move(id), std::move(password)});
    return;
  }
  {
    std::lock_guard lock(shared_.state->mutex);
    shared_.state->data.status = "Hace falta el ID y la contraseña del otro equipo";
    shared_.state->data.status_is_error = true;
  }
  repaint_requested_ = true;
}

void WindowApp::pointer_moved(double x, double y) {
  pointer_x_ = x;
  pointer_y_ = y;
  if (!viewing()) return;
  if (full_screen_) {
    // The bar shows once the pointer reaches the top edge, and hides once it leaves the bar.
    // The image lies under it all the same: moves still reach the host.
    const bool shown =
        bar_revealed_ ? y < ui::bar_height(scale_) : y < std::max(1, ui::to_pixels(2 * scale_));
    if (shown != bar_revealed_) {
      bar_revealed_ = shown;
      repaint_requested_ = true;
    }
  }
  const ui::Rect& r = image_rect_;
  if (r.w <= 0 || r.h <= 0) return;
  const double rx = (x - r.x) / r.w;
  const double ry = (y - r.y) / r.h;
  if (!(rx >= 0 && rx <= 1 && ry >= 0 && ry <= 1)) return;
  send_input(input::Move{static_cast<std::uint16_t>(clamp_truncated(rx * 65535, 0, 65535)),
                         static_cast<std::uint16_t>(clamp_truncated(ry * 65535, 0, 65535))});
}

void WindowApp::wheel(const WheelDelta& delta) {
  if (!viewing()) return;
  double x = 0, y = 0;
  if (const auto* lines = std::get_if<WheelLines>(&delta)) {
    x = lines->x;
    y = lines->y;
  } else {
    const auto& pixels = std::get<WheelPixels>(delta);
    x = pixels.x / kPixelsPerWheelLine;
    y = pixels.y / kPixelsPerWheelLine;
  }
  const WheelSteps steps = wheel_steps_.add(x, y);
  if (steps.dx == 0 && steps.dy == 0) return;
  send_input(input::Wheel{steps.dx, steps.dy});
}

void WindowApp::send_input(const input::InputEvent& event) {
  if (const auto* c = std::get_if<input::Char>(&event)) {
    if (c->pressed)
      chars_down_.insert(c->ch);
    else
      chars_down_.erase(c->ch);
  } else if (const auto* k = std::get_if<input::Key>(&event)) {
    if (k->pressed)
      keys_down_.insert(k->key);
    else
      keys_down_.erase(k->key);
  } else if (const auto* b = std::get_if<input::Button>(&event)) {
    if (b->pressed)
      buttons_down_.insert(b->button);
    else
      buttons_down_.erase(b->button);
  }
  shared_.input->send(event);
}

void WindowApp::release_all() {
  // Characters before the keys that may modify them, buttons last.
  for (char32_t c : std::exchange(chars_down_, {})) shared_.input->send(input::Char{c, false});
  for (std::uint8_t key : std::exchange(keys_down_, {}))
    shared_.input->send(input::Key{key, false});
  for (std::uint8_t button : std::exchange(buttons_down_, {})) {
    shared_.input->send(input::Button{button, false});
  }
}

void WindowApp::focus_lost() {
  release_all();
  wheel_steps_.reset();
  keys_kept_.clear();  // their release never comes here either
}

void WindowApp::closing() { release_all(); }

void WindowApp::mouse_button(MouseButton button, bool pressed) {
  const double px = pointer_x_, py = pointer_y_;
  if (viewing()) {
    std::optional<std::uint8_t> code;
    if (button == MouseButton::Left) code = 0;
    if (button == MouseButton::Right) code = 1;
    if (button == MouseButton::Middle) code = 2;
    // A button pressed on the image comes up on the host wherever the pointer is now.
    if (!pressed && code && buttons_down_.contains(*code)) {
      send_input(input::Button{*code, false});
      return;
    }
    if (bar_.disconnect.contains(px, py)) {
      if (pressed) {
        release_all();
        commands_.send(Disconnect{});
      }
      return;
    }
    if (bar_.full_screen.contains(px, py)) {
      if (pressed) set_full_screen(!full_screen_);
      return;
    }
    for (const auto& control : bar_.image_controls) {
      if (!control.rect.contains(px, py)) continue;
      if (pressed) shared_.image_choices->send(control.choice);
      return;
    }
    // The bar shown over the image in full screen takes the clicks there.
    if (full_screen_ && bar_revealed_ && py < ui::bar_height(scale_)) return;
    if (image_rect_.contains(px, py) && code) send_input(input::Button{*code, pressed});
    return;
  }
  if (!pressed) return;
  if (stop_sharing_button_.contains(px, py)) {
    commands_.send(StopSharing{});
    repaint_requested_ = true;
    return;
  }
  if (id_field_.rect.contains(px, py)) {
    focus_ = ui::Focus::Id;
  } else if (password_field_.rect.contains(px, py)) {
    focus_ = ui::Focus::Password;
  } else if (connect_button_.contains(px, py)) {
    submit();
  } else if (auto chip =
                 std::find_if(recent_chips_.begin(), recent_chips_.end(),
                              [&](const ui::RecentChip& c) { return c.rect.contains(px, py); });
             chip != recent_chips_.end()) {
    // A device connected to before: its ID fills the field, and the password comes next.
    id_field_.text = chip->id;
    focus_ = ui::Focus::Password;
  } else {
    focus_ = ui::Focus::None;
  }
  repaint_requested_ = true;
}

void WindowApp::scale_changed(float scale) {
  if (scale == scale_) return;
  scale_ = scale;
  repaint_requested_ = true;
}

void WindowApp::wake(UiEvent) {
  repaint_requested_ = true;
  if (viewing()) return;
  // The session is over: back to the window, and the keys it kept are nobody's.
  keys_kept_.clear();
  set_full_screen(false);
}

void WindowApp::repaint(ui::Canvas& canvas) {
  if (viewing()) {
    ui::draw_viewer_screen(canvas, *font_, *shared_.state, *shared_.frames, scale_,
                           ui::ViewerView{full_screen_, bar_shown()}, bar_, image_rect_);
  } else {
    bar_.image_controls.clear();
    ui::draw_home_screen(canvas, *font_, *shared_.state, id_field_, password_field_, focus_, scale_,
                         connect_button_, recent_chips_, &stop_sharing_button_);
  }
}

}  // namespace kalondra::window
