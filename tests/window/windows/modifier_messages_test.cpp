// The Windows part of AltGr: SDL's message hook notes the time of each Control and Alt key
// message, which SDL's key events do not carry. Keys are sent with SendInput and a time of their
// own into an SDL window of this test, under wine on the private X server of scripts/wine-run.
// Without a desktop the case is skipped.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "window/keyboard_layout.h"

namespace kalondra::window {
namespace {

using namespace std::chrono_literals;

void send_key(WORD vk, WORD scan, bool extended, bool pressed, DWORD time) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (pressed ? 0 : KEYEVENTF_KEYUP);
  in.ki.time = time;
  ::SendInput(1, &in, sizeof in);
}

struct KeyEvent {
  SDL_Scancode scancode;
  bool pressed;
  bool operator==(const KeyEvent&) const = default;
};

class ModifierMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL: " << SDL_GetError();
    sdl_up_ = true;
    window_ = SDL_CreateWindow("prueba de modificadores", 100, 100, 200, 100, SDL_WINDOW_SHOWN);
    if (window_ == nullptr) GTEST_SKIP() << "wine no tiene escritorio: " << SDL_GetError();
    SDL_RaiseWindow(window_);
    ASSERT_TRUE(pump_until([&] { return SDL_GetKeyboardFocus() == window_; }))
        << "la ventana no recibe el teclado";
  }

  void TearDown() override {
    watch_modifier_messages(false);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (sdl_up_) SDL_Quit();
  }

  // Takes SDL's events, keeping the key events, until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      SDL_Event event;
      while (SDL_WaitEventTimeout(&event, 20) == 1) {
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP)
          keys_.push_back({event.key.keysym.scancode, event.type == SDL_KEYDOWN});
        if (done()) return true;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  bool sdl_up_ = false;
  SDL_Window* window_ = nullptr;
  std::vector<KeyEvent> keys_;
};

// AltGr as Windows delivers it: its own left Control, then the right Alt, at one time.
TEST_F(ModifierMessagesTest, TheTimeOfEachControlAndAltMessageIsNoted) {
  watch_modifier_messages(true);
  EXPECT_EQ(modifier_message_time(ModifierKey::LeftControl, true), std::nullopt);
  const DWORD pressed = ::GetTickCount() + 1000, released = pressed + 250;
  send_key(VK_CONTROL, 0x1D, false, true, pressed);
  send_key(VK_MENU, 0x38, true, true, pressed);
  send_key(VK_CONTROL, 0x1D, false, false, released);
  send_key(VK_MENU, 0x38, true, false, released + 1);
  ASSERT_TRUE(pump_until([&] { return keys_.size() >= 4; })) << "llegaron " << keys_.size();
  EXPECT_EQ(keys_, (std::vector<KeyEvent>{{SDL_SCANCODE_LCTRL, true},
                                          {SDL_SCANCODE_RALT, true},
                                          {SDL_SCANCODE_LCTRL, false},
                                          {SDL_SCANCODE_RALT, false}}));
  EXPECT_EQ(modifier_message_time(ModifierKey::LeftControl, true), pressed);
  EXPECT_EQ(modifier_message_time(ModifierKey::RightAlt, true), pressed);
  EXPECT_EQ(modifier_message_time(ModifierKey::LeftControl, false), released);
  EXPECT_EQ(modifier_message_time(ModifierKey::RightAlt, false), released + 1);
  EXPECT_EQ(modifier_message_time(ModifierKey::LeftAlt, true), std::nullopt);
  EXPECT_EQ(modifier_message_time(ModifierKey::RightControl, true), std::nullopt);

  // Stopped, nothing more is noted.
  watch_modifier_messages(false);
  send_key(VK_CONTROL, 0x1D, true, true, pressed + 5000);
  send_key(VK_CONTROL, 0x1D, true, false, pressed + 5001);
  ASSERT_TRUE(pump_until([&] { return keys_.size() >= 6; }));
  EXPECT_EQ(modifier_message_time(ModifierKey::RightControl, true), std::nullopt);
}

}  // namespace
}  // namespace kalondra::window
