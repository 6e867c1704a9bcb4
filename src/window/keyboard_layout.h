#pragma once
// What the window system's keyboard layout says about keys that SDL reports alike on every
// layout.

struct SDL_Window;

namespace kalondra::window {

// Whether the right Alt key is AltGr on the current layout (it selects the keys' third
// characters) rather than a second Alt key.
bool right_alt_is_alt_gr(SDL_Window* window);

}  // namespace kalondra::window
