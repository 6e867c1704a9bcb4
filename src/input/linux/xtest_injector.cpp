// Input injection on X11 through XTest, on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/fill.h"
#include "capture/displays.h"
#include "input/injector.h"
#include "input/keysyms.h"
#include "input/linux/key_levels.h"
#include "platform/linux/x11.h"

namespace kalondra::input {

namespace {

constexpr unsigned kXButtons[] = {1, 3, 2};  // left, right, middle
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;
// Held with a character, these make it a shortcut: the character keeps every modifier held.
constexpr unsigned kShortcutModifiers = ControlMask | Mod1Mask | Mod4Mask;

// Keys that lock a modifier rather than hold it: pressing one would leave it on.
bool locks(KeySym keysym) {
  return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
         keysym == XK_Scroll_Lock || keysym == XK_ISO_Lock || keysym == XK_ISO_Level3_Lock ||
         keysym == XK_ISO_Level5_Lock || keysym == XK_ISO_Group_Lock;
}

class XTestInjector final : public Injector {
 public:
  XTestInjector(x11::DisplayPtr display, capture::ScreenArea monitor, bool xkb)
      : display_(std::move(display)), monitor_(monitor), xkb_(xkb) {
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
    bool accepted = true;
    if (const auto* m = std::get_if<Move>(&event)) {
      accepted = XTestFakeMotionEvent(d, -1, position(m->x, monitor_.x, monitor_.width),
                                      position(m->y, monitor_.y, monitor_.height), CurrentTime);
    } else if (const auto* b = std::get_if<Button>(&event)) {
      if (b->button >= kButtonCount) return fail(fill("botón desconocido: {}", b->button));
      accepted = XTestFakeButtonEvent(d, kXButtons[b->button], b->pressed, CurrentTime);
    } else if (const auto* w = std::get_if<Wheel>(&event)) {
      accepted = clicks(w->dy > 0 ? kWheelUp : kWheelDown, w->dy) &&
                 clicks(w->dx > 0 ? kWheelRight : kWheelLeft, w->dx);
    } else if (const auto* c = std::get_if<Char>(&event)) {
      auto typed = c->pressed ? press_char(c->ch) : release_char(c->ch);
      if (!typed) return typed;
    } else if (const auto* k = std::get_if<Key>(&event)) {
      const auto keysym = keysym_for_key(k->key);
      if (!keysym) return fail(fill("tecla desconocida: {}", k->key));
      auto keycode = keycode_for(*keysym);
      if (!keycode) return std::unexpected(std::move(keycode.error()));
      accepted = XTestFakeKeyEvent(d, *keycode, k->pressed, CurrentTime);
    }
    if (!accepted) return fail("la pantalla X rechazó el evento", ErrorKind::Io);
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

  // A keycode whose unshifted symbol is `keysym`, else a key lent to it.
  Result<KeyCode> keycode_for(std::uint32_t keysym) {
    const KeyboardMap map = keyboard_map();
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc)
      if (map.symbol(kc, 0) == keysym) {
        touch(static_cast<KeyCode>(kc));
        return static_cast<KeyCode>(kc);
      }
    return lend_key(map, keysym);
  }

  // The modifier keys: for each real modifier, the keys that set it, and one that can be pressed
  // to set it for a moment (none when only a lock key has it).
  struct ModifierKeys {
    std::vector<KeyCode> keys[8];
    KeyCode press[8] = {};
    unsigned addable = 0;
  };

  ModifierKeys modifier_keys() {
    ModifierKeys out;
    Display* d = display_.get();
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return out;
    const KeyboardMap symbols = keyboard_map();
    for (int bit = 0; bit < 8; ++bit) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode kc = map->modifiermap[bit * map->max_keypermod + i];
        if (kc == 0) continue;
        out.keys[bit].push_back(kc);
        if (out.press[bit] == 0 && symbols.symbol(kc, 0) != NoSymbol &&
            !locks(symbols.symbol(kc, 0))) {
          out.press[bit] = kc;
          out.addable |= 1u << bit;
        }
      }
    }
    XFreeModifiermap(map);
    return out;
  }

  // A character goes down on a key that has it in the current layout group, with the modifiers
  // of that key's level for the moment of the press: those missing are pressed, those in the
  // way (held, latched or locked) are taken away, and what the user holds is put back right
  // after, so that the next key sees the user's own modifiers. A character that no key has goes
  // down on a lent key. Under a shortcut modifier nothing is taken away.
  Result<> press_char(char32_t ch) {
    Display* d = display_.get();
    const KeySym keysym = keysym_for_char(ch);
    const auto state = xkb_ ? xkb::modifier_state(d) : std::nullopt;
    if (!state) {
      auto keycode = keycode_for(keysym);
      if (!keycode) return std::unexpected(std::move(keycode.error()));
      chars_down_[ch] = *keycode;
      return sent(XTestFakeKeyEvent(d, *keycode, True, CurrentTime));
    }
    const ModifierKeys modifiers = modifier_keys();
    const unsigned kept = (state->effective & kShortcutModifiers) ? state->effective : 0;
    auto stroke = xkb::find_stroke(d, keysym, *state, modifiers.addable, kept);
    if (!stroke) {
      auto lent = lend_key(keyboard_map(), keysym);
      if (!lent) return std::unexpected(std::move(lent.error()));
      stroke = xkb::find_stroke(d, keysym, *state, modifiers.addable, kept);
      if (!stroke) stroke = xkb::Stroke{*lent, 0, 0};
    }
    touch(stroke->keycode);

    bool ok = true;
    std::vector<KeyCode> let_go;  // held modifier keys released for the press
    if (const unsigned held = stroke->remove & state->base) {
      char down[32];
      XQueryKeymap(d, down);
      for (int bit = 0; bit < 8; ++bit) {
        if ((held & (1u << bit)) == 0) continue;
        for (KeyCode kc : modifiers.keys[bit]) {
          const bool is_down = (down[kc / 8] >> (kc % 8)) & 1;
          if (!is_down || std::find(let_go.begin(), let_go.end(), kc) != let_go.end()) continue;
          ok = ok && XTestFakeKeyEvent(d, kc, False, CurrentTime);
          let_go.push_back(kc);
        }
      }
    }
    const unsigned unlocked = stroke->remove & state->locked;
    if (unlocked) XkbLockModifiers(d, XkbUseCoreKbd, unlocked, 0);
    if (const unsigned unlatched = stroke->remove & state->latched)
      XkbLatchModifiers(d, XkbUseCoreKbd, unlatched, 0);
    std::vector<KeyCode> pressed;
    for (int bit = 0; bit < 8; ++bit) {
      if ((stroke->add & (1u << bit)) == 0) continue;
      ok = ok && XTestFakeKeyEvent(d, modifiers.press[bit], True, CurrentTime);
      pressed.push_back(modifiers.press[bit]);
    }
    ok = ok && XTestFakeKeyEvent(d, stroke->keycode, True, CurrentTime);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
      ok = ok && XTestFakeKeyEvent(d, *it, False, CurrentTime);
    for (KeyCode kc : let_go) ok = ok && XTestFakeKeyEvent(d, kc, True, CurrentTime);
    if (unlocked) XkbLockModifiers(d, XkbUseCoreKbd, unlocked, unlocked);
    chars_down_[ch] = stroke->keycode;
    return sent(ok);
  }

  // A character comes up on the key it went down on; one that did not go down through here comes
  // up on the key that types it without modifiers, if any.
  Result<> release_char(char32_t ch) {
    Display* d = display_.get();
    if (auto it = chars_down_.find(ch); it != chars_down_.end()) {
      const KeyCode keycode = it->second;
      chars_down_.erase(it);
      return sent(XTestFakeKeyEvent(d, keycode, False, CurrentTime));
    }
    const KeySym keysym = keysym_for_char(ch);
    const KeyboardMap map = keyboard_map();
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc)
      if (map.symbol(kc, 0) == keysym)
        return sent(XTestFakeKeyEvent(d, static_cast<KeyCode>(kc), False, CurrentTime));
    return {};
  }

  static Result<> sent(bool ok) {
    if (!ok) return fail("la pantalla X rechazó el evento", ErrorKind::Io);
    return {};
  }

  // A key with nothing mapped is lent to `keysym` (the highest free one, else the one lent
  // longest ago) and keeps that symbol until the injector ends, so that clients reading the
  // event later still see it.
  Result<KeyCode> lend_key(const KeyboardMap& map, std::uint32_t keysym) {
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
  bool xkb_ = false;  // the server has XKB: characters are typed at their level of the layout
  std::vector<std::pair<KeyCode, KeySym>> borrowed_;  // lent keys, the longest lent first
  std::map<char32_t, KeyCode> chars_down_;            // the key each character went down on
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
  int xkb_opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion,
      xkb_minor = XkbMinorVersion;
  const bool xkb = XkbQueryExtension(display->get(), &xkb_opcode, &xkb_event, &xkb_error,
                                     &xkb_major, &xkb_minor);
  return std::unique_ptr<Injector>(new XTestInjector(std::move(*display), space->monitor, xkb));
}

}  // namespace kalondra::input
