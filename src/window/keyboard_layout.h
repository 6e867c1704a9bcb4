#pragma once
// What the window system's keyboard layout says about keys that SDL reports alike on every
// layout, and what it tells of key messages that SDL does not pass on.

#include <cstdint>
#include <optional>

#include "window/alt_gr.h"

struct SDL_Window;

namespace kalondra::window {

// Whether the right Alt key is AltGr on the current layout (it selects the keys' third
// characters) rather than a second Alt key.
bool right_alt_is_alt_gr(SDL_Window* window);

// Starts or stops noting the time of each Control and Alt key message (Windows; elsewhere
// there is nothing to note). Only on the thread that runs SDL's event loop.
void watch_modifier_messages(bool on);

// The window system's time of the latest message of `key` going down (pressed) or up, once
// one was noted; nothing where the window system does not tell it.
std::optional<std::uint32_t> modifier_message_time(ModifierKey key, bool pressed);

}  // namespace kalondra::window
