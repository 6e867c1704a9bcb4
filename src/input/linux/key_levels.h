#pragma once
// Where the X server's current keyboard layout puts a keysym, and which modifiers select it
// there (read through XKB, so that AltGr levels and a second layout group count).

#include <X11/Xlib.h>

#include <optional>

namespace kalondra::input::xkb {

// The keyboard's modifier state: masks of real modifiers, as XKB reports them.
struct ModifierState {
  unsigned effective = 0;  // what a key event carries
  unsigned base = 0;       // from keys held down
  unsigned latched = 0;
  unsigned locked = 0;
  int group = 0;  // the effective layout group
};

// Nothing when the server has no XKB.
std::optional<ModifierState> modifier_state(Display* display);

// One way of typing a keysym: its key, with the modifiers to add and to take away for the
// moment of the press so that the key's level is the one holding the keysym.
struct Stroke {
  KeyCode keycode = 0;
  unsigned add = 0;
  unsigned remove = 0;
};

// The stroke for `keysym` in the current group that changes the fewest modifiers, on the
// lowest key among equals. Only modifiers in `addable` may be added; those in `kept` are never
// taken away. Nothing when no key of the current group has the keysym within those limits.
std::optional<Stroke> find_stroke(Display* display, KeySym keysym, const ModifierState& state,
                                  unsigned addable, unsigned kept);

}  // namespace kalondra::input::xkb
