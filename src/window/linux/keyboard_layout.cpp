// The right Alt key's role read from the X server's keyboard map.

#include "window/keyboard_layout.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace kalondra::window {

namespace {

// The right Alt key's keycode under the evdev rules, the one SDL reports as its right Alt.
constexpr KeyCode kRightAlt = 108;

}  // namespace

bool right_alt_is_alt_gr(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    return false;
  }
  Display* display = info.info.x11.display;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) state.group = 0;
  return XkbKeycodeToKeysym(display, kRightAlt, state.group, 0) == XK_ISO_Level3_Shift;
}

// X sends no key of its own for AltGr: the key events tell everything.
void watch_modifier_messages(bool) {}

std::optional<std::uint32_t> modifier_message_time(ModifierKey, bool) { return std::nullopt; }

}  // namespace kalondra::window
