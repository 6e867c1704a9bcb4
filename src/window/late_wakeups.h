#pragma once
// A wake-up sent from another thread just before the window closes can reach the window system
// after the window is gone. On X11 the wake-up travels on a connection of its own, so nothing
// orders it after the window's destruction, and the server answers it with an error that the
// X library's default handler turns into the end of the process. Such a wake-up is harmless.

namespace kalondra::window {

// Makes wake-ups that arrive after their window was destroyed harmless; every other error of
// the window system is handled as before. Called before the window system starts.
void tolerate_late_wakeups();

}  // namespace kalondra::window
