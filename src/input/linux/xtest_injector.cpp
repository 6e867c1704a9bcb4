// Input injection on X11 through XTest, on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/fill.h"
#include "capture/displays.h"
#include "capture/linux/x11.h"
#include "input/injector.h"
#include "input/keysyms.h"

namespace kalondra::input {

namespace {

constexpr unsigned kXButtons[] = {1, 3, 2};  // left, right, middle
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

class XTestInjector final : public Injector {
 public:
  XTestInjector(x11::DisplayPtr display, capture::ScreenArea monitor)
      : display_(std::move(display)), monitor_(monitor) {
    Display* d = display_.get();
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_),
                                      max_keycode_ - min_keycode_ + 1, &per_keycode);
    per_keycode_ = per_keycode;
    // Spare keycodes (nothing mapped) are lent to characters that no key produces, the highest
    // first; they are given back when the injector ends.
    for (int kc = max_keycode_; kc >= min_keycode_ && map; --kc) {
      const KeySym* row = map + (kc - min_keycode_) * per_keycode;
      if (std::all_of(row, row + per_keycode, [](KeySym k) { return k == NoSymbol; }))
        spare_.push_back(static_cast<KeyCode>(kc));
    }
    if (map) XFree(map);
  }

  ~XTestInjector() override {
    Display* d = display_.get();
    std::vector<KeySym> none(static_cast<std::size_t>(std::max(per_keycode_, 1)), NoSymbol);
    for (const auto& [keysym, keycode] : borrowed_)
      XChangeKeyboardMapping(d, keycode, per_keycode_, none.data(), 1);
    XSync(d, False);
  }

  Result<> inject_event(const InputEvent& event) override {
    Display* d = display_.get();
    bool sent = true;
    if (const auto* m = std::get_if<Move>(&event)) {
      sent = XTestFakeMotionEvent(d, -1, position(m->x, monitor_.x, monitor_.width),
                                  position(m->y, monitor_.y, monitor_.height), CurrentTime);
    } else if (const auto* b = std::get_if<Button>(&event)) {
      if (b->button >= kButtonCount) return fail(fill("botón desconocido: {}", b->button));
      sent = XTestFakeButtonEvent(d, kXButtons[b->button], b->pressed, CurrentTime);
    } else if (const auto* w = std::get_if<Wheel>(&event)) {
      sent = clicks(w->dy > 0 ? kWheelUp : kWheelDown, w->dy) &&
             clicks(w->dx > 0 ? kWheelRight : kWheelLeft, w->dx);
    } else if (const auto* c = std::get_if<Char>(&event)) {
      auto keycode = keycode_for(keysym_for_char(c->ch));
      if (!keycode) return std::unexpected(std::move(keycode.error()));
      sent = XTestFakeKeyEvent(d, *keycode, c->pressed, CurrentTime);
    } else if (const auto* k = std::get_if<Key>(&event)) {
      const auto keysym = keysym_for_key(k->key);
      if (!keysym) return fail(fill("tecla desconocida: {}", k->key));
      auto keycode = keycode_for(*keysym);
      if (!keycode) return std::unexpected(std::move(keycode.error()));
      sent = XTestFakeKeyEvent(d, *keycode, k->pressed, CurrentTime);
    }
    if (!sent) return fail("la pantalla X rechazó el evento", ErrorKind::Io);
    return x11::sync_and_check(d, "la pantalla X rechazó el evento");
  }

 private:
  static int position(std::uint16_t v, std::int32_t start, std::uint32_t length) {
    const std::int64_t span = length > 0 ? std::int64_t{length} - 1 : 0;
    return static_cast<int>(start + (std::int64_t{v} * span + 32767) / 65535);
  }

  bool clicks(unsigned button, std::int16_t steps) {
    Display* d = display_.get();
    const int count = steps < 0 ? -int{steps} : int{steps};
    for (int i = 0; i < count; ++i)
      if (!XTestFakeButtonEvent(d, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(d, button, False, CurrentTime))
        return false;
    return true;
  }

  // A keycode whose unshifted symbol is `keysym`, borrowing a spare one when no key has it.
  Result<KeyCode> keycode_for(std::uint32_t keysym) {
    if (auto it = borrowed_.find(keysym); it != borrowed_.end()) {
      touch(it->second);
      return it->second;
    }
    Display* d = display_.get();
    const KeyCode existing = XKeysymToKeycode(d, keysym);
    if (existing != 0 && XkbKeycodeToKeysym(d, existing, 0, 0) == keysym) return existing;
    if (spare_.empty())
      return fail(fill("no queda ninguna tecla libre para el símbolo {}", keysym));
    // The least recently used spare keycode; it may have been lent before.
    const KeyCode keycode = spare_.front();
    touch(keycode);
    std::erase_if(borrowed_, [&](const auto& entry) { return entry.second == keycode; });
    std::vector<KeySym> row(static_cast<std::size_t>(std::max(per_keycode_, 2)), NoSymbol);
    row[0] = row[1] = keysym;  // the same symbol with and without Shift
    XChangeKeyboardMapping(d, keycode, static_cast<int>(row.size()), row.data(), 1);
    if (auto synced = x11::sync_and_check(d, "cambiando el teclado"); !synced)
      return std::unexpected(std::move(synced.error()));
    borrowed_[keysym] = keycode;
    return keycode;
  }

  // Moves `keycode` to the back of the spare list, so that recent characters keep their key.
  void touch(KeyCode keycode) {
    auto it = std::find(spare_.begin(), spare_.end(), keycode);
    if (it != spare_.end()) std::rotate(it, it + 1, spare_.end());
  }

  x11::DisplayPtr display_;
  capture::ScreenArea monitor_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_keycode_ = 0;
  std::vector<KeyCode> spare_;
  std::map<std::uint32_t, KeyCode> borrowed_;
};

}  // namespace

Result<std::unique_ptr<Injector>> make_injector(const capture::DisplayInfo& shared) {
  auto space = capture::pointer_space(shared);
  if (!space) return std::unexpected(std::move(space.error()));
  auto display = x11::open_display();
  if (!display) return std::unexpected(std::move(display.error()));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
    return fail("la pantalla X no ofrece XTest: no se puede controlar el escritorio");
  return std::unique_ptr<Injector>(new XTestInjector(std::move(*display), space->monitor));
}

}  // namespace kalondra::input
