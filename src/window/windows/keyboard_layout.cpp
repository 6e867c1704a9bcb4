// The layout's AltGr read from the keyboard layout of the window's thread, and the time of the
// Control and Alt key messages, noted by SDL's message hook before SDL turns them into key
// events (which carry SDL's own clock instead).

#include "window/keyboard_layout.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <SDL.h>
#include <SDL_system.h>

#include <array>

namespace kalondra::window {

namespace {

// Whether some character of the layout takes Control and Alt together, which Windows only
// allows on layouts with AltGr (there the right Alt key is Control and Alt in one). The Latin
// letters and signs cover every layout that has one; the euro sign is AltGr's on many.
bool layout_has_alt_gr(HKL layout) {
  constexpr int kControlAndAlt = 0x06;  // VkKeyScanEx's shift state: bit 1 Control, bit 2 Alt
  auto needs_alt_gr = [&](wchar_t c) {
    const SHORT scan = ::VkKeyScanExW(c, layout);
    return scan != -1 && ((scan >> 8) & kControlAndAlt) == kControlAndAlt;
  };
  if (needs_alt_gr(L'\u20AC')) return true;
  for (wchar_t c = 0x21; c < 0x250; ++c) {
    if (needs_alt_gr(c)) return true;
  }
  return false;
}

// The latest message time of each modifier key, down and up, by ModifierKey.
struct NotedTimes {
  std::array<std::optional<std::uint32_t>, 5> down{};
  std::array<std::optional<std::uint32_t>, 5> up{};
};

NotedTimes& noted() {
  static NotedTimes times;
  return times;
}

std::optional<ModifierKey> modifier_of(WPARAM vk, LPARAM flags) {
  const bool extended = (flags & (LPARAM{1} << 24)) != 0;
  switch (vk) {
    case VK_CONTROL:
      return extended ? ModifierKey::RightControl : ModifierKey::LeftControl;
    case VK_LCONTROL:
      return ModifierKey::LeftControl;
    case VK_RCONTROL:
      return ModifierKey::RightControl;
    case VK_MENU:
      return extended ? ModifierKey::RightAlt : ModifierKey::LeftAlt;
    case VK_LMENU:
      return ModifierKey::LeftAlt;
    case VK_RMENU:
      return ModifierKey::RightAlt;
    default:
      return std::nullopt;
  }
}

// Called by SDL for every message it takes from the queue, before it dispatches it: the time
// GetMessageTime gives is that message's.
void SDLCALL note_message(void*, void*, unsigned int message, Uint64 wparam, Sint64 lparam) {
  const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  if (!down && !up) return;
  const auto key = modifier_of(static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
  if (!key) return;
  auto& times = down ? noted().down : noted().up;
  times[static_cast<std::size_t>(*key)] = static_cast<std::uint32_t>(::GetMessageTime());
}

}  // namespace

bool right_alt_is_alt_gr(SDL_Window*) {
  static HKL checked = nullptr;
  static bool alt_gr = false;
  const HKL layout = ::GetKeyboardLayout(0);
  if (layout != checked) {
    checked = layout;
    alt_gr = layout_has_alt_gr(layout);
  }
  return alt_gr;
}

void watch_modifier_messages(bool on) {
  noted() = NotedTimes{};
  SDL_SetWindowsMessageHook(on ? note_message : nullptr, nullptr);
}

std::optional<std::uint32_t> modifier_message_time(ModifierKey key, bool pressed) {
  const auto& times = pressed ? noted().down : noted().up;
  return times[static_cast<std::size_t>(key)];
}

}  // namespace kalondra::window
