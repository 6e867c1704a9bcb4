// Not read on Windows yet: the right Alt key counts as a second Alt key there.

#include "window/keyboard_layout.h"

namespace kalondra::window {

bool right_alt_is_alt_gr(SDL_Window*) { return false; }

}  // namespace kalondra::window
