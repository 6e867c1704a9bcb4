// Input injection on X11 through XTest, on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/fill.h"
#include "capture/displays.h"
#include "input/injector.h"
#include "input/keysyms.h"
#include "platform/linux/x11.h"

namespace kalondra::input {

namespace {

constexpr unsigned kXButtons[] = {1, 3, 2};  // left, right, middle
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

class XTestInjector final : public Injector {
 public:
  XTestInjector(x11::DisplayPtr display, capture::ScreenArea monitor)
      : display_(std::move(display)), monitor_(monitor) {
    XDisplayKeycodes(display_.get(), &min_keycode_, &max_keycode_);
  }

  // Gives back the keys lent to characters, unless someone else has remapped them since.
  ~XTestInjector() override {
    Display* d = display_.get();
    if (borrowed_.empty() || x11::connection_lost(d)) return;
    const KeyboardMap map = keyboard_map();
    for (const auto& [keycode, keysym] : borrowed_) {
      if (map.symbol(keycode, 0) != keysym) continue;
      std::vector<KeySym> none(static_cast<std::size_t>(map.per_keycode), NoSymbol);
      XChangeKeyboardMapping(d, keycode, map.per_keycode, none.data(), 1);
    }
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

  // The server's current keyboard map (read afresh: the layout may change during a session).
  struct KeyboardMap {
    struct Free {
      void operator()(KeySym* k) const { XFree(k); }
    };
    std::unique_ptr<KeySym, Free> symbols;
    int min_keycode = 0;
    int count = 0;
    int per_keycode = 0;

    KeySym symbol(int keycode, int column) const {
      if (!symbols || keycode < min_keycode || keycode >= min_keycode + count ||
          column >= per_keycode)
        return NoSymbol;
      return symbols.get()[(keycode - min_keycode) * per_keycode + column];
    }
    bool empty(int keycode) const {
      for (int c = 0; c < per_keycode; ++c)
        if (symbol(keycode, c) != NoSymbol) return false;
      return true;
    }
  };

  KeyboardMap keyboard_map() {
    KeyboardMap map;
    map.min_keycode = min_keycode_;
    map.count = max_keycode_ - min_keycode_ + 1;
    map.symbols.reset(XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_keycode_),
                                          map.count, &map.per_keycode));
    if (!map.symbols) map.per_keycode = 0;
    return map;
  }

  // A keycode whose unshifted symbol is `keysym`. When no key has it, a key with nothing mapped
  // is lent to it (the highest free one, else the one lent longest ago) and keeps that symbol
  // until the injector ends, so that clients reading the event later still see it.
  Result<KeyCode> keycode_for(std::uint32_t keysym) {
    const KeyboardMap map = keyboard_map();
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc)
      if (map.symbol(kc, 0) == keysym) {
        touch(static_cast<KeyCode>(kc));
        return static_cast<KeyCode>(kc);
      }
    std::optional<KeyCode> lend;
    for (int kc = max_keycode_; kc >= min_keycode_ && !lend; --kc)
      if (map.empty(kc)) lend = static_cast<KeyCode>(kc);
    if (!lend && !borrowed_.empty()) lend = borrowed_.front().first;
    if (!lend) return fail(fill("no queda ninguna tecla libre para el símbolo {}", keysym));

    std::vector<KeySym> row(static_cast<std::size_t>(std::max(map.per_keycode, 2)), NoSymbol);
    row[0] = row[1] = keysym;  // the same symbol with and without Shift
    XChangeKeyboardMapping(display_.get(), *lend, static_cast<int>(row.size()), row.data(), 1);
    if (auto synced = x11::sync_and_check(display_.get(), "cambiando el teclado"); !synced)
      return std::unexpected(std::move(synced.error()));
    std::erase_if(borrowed_, [&](const auto& entry) { return entry.first == *lend; });
    borrowed_.emplace_back(*lend, keysym);
    return *lend;
  }

  // Moves a lent key to the back of the list, so that recent characters keep theirs.
  void touch(KeyCode keycode) {
    auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                           [&](const auto& entry) { return entry.first == keycode; });
    if (it != borrowed_.end()) std::rotate(it, it + 1, borrowed_.end());
  }

  x11::DisplayPtr display_;
  capture::ScreenArea monitor_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<std::pair<KeyCode, KeySym>> borrowed_;  // lent keys, the longest lent first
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
