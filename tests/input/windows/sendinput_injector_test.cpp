// The SendInput injector against a window of this test: wine runs it on the private X server
// that scripts/wine-run starts, so the input goes to this window and nowhere else. Without a
// desktop (wine started without a display) the cases are skipped.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

#include "capture/displays.h"
#include "input/event_queue.h"
#include "input/injector.h"
#include "input/send_input.h"

namespace kalondra::input {
namespace {

using namespace std::chrono_literals;

struct Received {
  UINT message;
  WPARAM w;
  LPARAM l;
};

std::vector<Received>* g_received = nullptr;

LRESULT CALLBACK record(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      if (g_received != nullptr) g_received->push_back({message, w, l});
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// Keys and buttons a case may press; none may stay down after it.
constexpr int kWatched[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_SHIFT, VK_CONTROL,
                            VK_MENU,    VK_RETURN,  VK_TAB,     VK_F5,    VK_PACKET};

class SendInputInjectorTest : public ::testing::Test {
 protected:
  static constexpr int kLeft = 150, kTop = 100, kWidth = 500, kHeight = 400;

  void SetUp() override {
    g_received = &received_;
    WNDCLASSW type{};
    type.lpfnWndProc = record;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.lpszClassName = L"kalondra-prueba-entrada";
    ::RegisterClassW(&type);  // fails harmlessly when an earlier case registered it
    window_ = ::CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"prueba de entrada",
                                WS_POPUP | WS_VISIBLE, kLeft, kTop, kWidth, kHeight, nullptr,
                                nullptr, type.hInstance, nullptr);
    if (window_ == nullptr)
      GTEST_SKIP() << "wine no tiene escritorio (CreateWindowExW: error " << ::GetLastError()
                   << "); arranque antes scripts/wine-run --start";
    ::SetForegroundWindow(window_);
    ::SetFocus(window_);
    ASSERT_TRUE(pump_until([&] { return ::GetForegroundWindow() == window_; }))
        << "la ventana de prueba no pasa a primer plano";

    auto injector = make_injector({1, 0, 0, true});
    ASSERT_TRUE(injector) << injector.error().one_line();
    injector_ = std::move(*injector);
    auto space = capture::pointer_space({1, 0, 0, true});
    ASSERT_TRUE(space);
    space_ = *space;
    received_.clear();
  }

  void TearDown() override {
    if (window_ != nullptr) {
      pump_until([] { return false; }, 100ms);  // what is still on its way
      for (int vk : kWatched) {
        if ((::GetAsyncKeyState(vk) & 0x8000) == 0) continue;
        ADD_FAILURE() << "sigue pulsada: 0x" << std::hex << vk;
        release(vk);  // the desktop outlives this process: leave it as it was
      }
      ::DestroyWindow(window_);
    }
    g_received = nullptr;
  }

  static void release(int vk) {
    INPUT in{};
    if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON) {
      in.type = INPUT_MOUSE;
      in.mi.dwFlags = vk == VK_LBUTTON   ? MOUSEEVENTF_LEFTUP
                      : vk == VK_RBUTTON ? MOUSEEVENTF_RIGHTUP
                                         : MOUSEEVENTF_MIDDLEUP;
    } else {
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = static_cast<WORD>(vk);
      in.ki.dwFlags = KEYEVENTF_KEYUP;
    }
    ::SendInput(1, &in, sizeof in);
  }

  // Dispatches this thread's messages until `done` holds; false when the safety net ran out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }

  void inject(const std::vector<InputEvent>& events) {
    for (const auto& event : events) {
      auto sent = injector_->inject_event(event);
      ASSERT_TRUE(sent) << sent.error().one_line();
    }
  }

  std::size_t count(UINT message) const {
    return static_cast<std::size_t>(
        std::count_if(received_.begin(), received_.end(),
                      [&](const Received& r) { return r.message == message; }));
  }

  std::vector<WPARAM> params(UINT message) const {
    std::vector<WPARAM> out;
    for (const auto& r : received_)
      if (r.message == message) out.push_back(r.w);
    return out;
  }

  // The Move that puts the pointer on pixel (x, y) of the shared monitor.
  Move move_to(int x, int y) const {
    auto over = [](int p, std::int32_t start, std::uint32_t length) {
      return static_cast<std::uint16_t>(((std::int64_t{p} - start) * 65535 + (length - 1) / 2) /
                                        (length - 1));
    };
    return Move{over(x, space_.monitor.x, space_.monitor.width),
                over(y, space_.monitor.y, space_.monitor.height)};
  }

  HWND window_ = nullptr;
  std::unique_ptr<Injector> injector_;
  capture::PointerSpace space_;
  std::vector<Received> received_;
};

TEST_F(SendInputInjectorTest, KeysAndCharactersReachTheFocusedWindow) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<WPARAM> key_downs;  // the virtual keys of WM_KEYDOWN, in order
    std::vector<WPARAM> chars;      // the UTF-16 units of WM_CHAR, in order
  };
  const Case cases[] = {
      {"Enter", {Key{kEnter, true}, Key{kEnter, false}}, {VK_RETURN}, {L'\r'}},
      {"Tab", {Key{kTab, true}, Key{kTab, false}}, {VK_TAB}, {L'\t'}},
      {"F5 types nothing", {Key{kF1 + 4, true}, Key{kF1 + 4, false}}, {VK_F5}, {}},
      {"a character", {Char{U'\u00F1', true}, Char{U'\u00F1', false}}, {VK_PACKET}, {0x00F1}},
      {"a character outside the BMP",
       {Char{U'\U0001F600', true}, Char{U'\U0001F600', false}},
       {VK_PACKET, VK_PACKET},
       {0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    received_.clear();
    // Done when every key-up the translation sends has arrived: the characters come before.
    std::size_t key_ups = 0;
    for (const auto& event : c.events) {
      auto records = send_input_records(event, space_);
      ASSERT_TRUE(records);
      for (const auto& r : *records)
        if (r.type == SendInputRecord::Type::Keyboard && (r.flags & flags::kKeyUp) != 0) ++key_ups;
    }
    inject(c.events);
    EXPECT_TRUE(pump_until([&] { return count(WM_KEYUP) >= key_ups; }))
        << "llegaron " << count(WM_KEYUP) << " de " << key_ups << " WM_KEYUP";
    EXPECT_EQ(params(WM_KEYDOWN), c.key_downs);
    EXPECT_EQ(params(WM_CHAR), c.chars);
  }
}

TEST_F(SendInputInjectorTest, ClicksLandWhereTheMoveMapsOnTheSharedMonitor) {
  struct Case {
    std::uint8_t button;
    UINT down, up;
    POINT at;  // on the screen, inside the test window
  };
  const Case cases[] = {
      {0, WM_LBUTTONDOWN, WM_LBUTTONUP, {kLeft + 10, kTop + 20}},
      {0, WM_LBUTTONDOWN, WM_LBUTTONUP, {kLeft + kWidth - 1, kTop + kHeight - 1}},
      {1, WM_RBUTTONDOWN, WM_RBUTTONUP, {kLeft + 250, kTop + 123}},
      {2, WM_MBUTTONDOWN, WM_MBUTTONUP, {kLeft, kTop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "botón " << int{c.button} << " en (" << c.at.x << ", " << c.at.y << ")");
    received_.clear();
    inject({move_to(c.at.x, c.at.y), Button{c.button, true}, Button{c.button, false}});
    ASSERT_TRUE(pump_until([&] { return count(c.up) > 0; })) << "no llegó la suelta del botón";
    POINT cursor{};
    ::GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, c.at.x);
    EXPECT_EQ(cursor.y, c.at.y);
    ASSERT_EQ(count(c.down), 1u);
    const auto down = std::find_if(received_.begin(), received_.end(),
                                   [&](const Received& r) { return r.message == c.down; });
    EXPECT_EQ(GET_X_LPARAM(down->l), c.at.x - kLeft);  // client coordinates of the popup
    EXPECT_EQ(GET_Y_LPARAM(down->l), c.at.y - kTop);
  }
}

// What the viewer left pressed when it went away is released by the injector thread's work:
// the window sees the releases and the system holds nothing down afterwards.
TEST_F(SendInputInjectorTest, TheInjectorReleasesWhatTheViewerLeftDown) {
  EventQueue queue;
  for (const InputEvent& event : std::vector<InputEvent>{
           move_to(kLeft + 40, kTop + 40), Key{kShift, true}, Button{0, true}, Char{U'x', true}})
    ASSERT_TRUE(queue.push(event));
  queue.close();
  std::ostringstream out, err;
  run_injector(*injector_, queue, out, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(pump_until([&] { return count(WM_LBUTTONUP) > 0 && count(WM_KEYUP) >= 2; }));
  EXPECT_EQ(params(WM_KEYUP), (std::vector<WPARAM>{VK_PACKET, VK_SHIFT}));
  for (int vk : {VK_SHIFT, VK_LBUTTON}) EXPECT_EQ(::GetAsyncKeyState(vk) & 0x8000, 0) << vk;
}

}  // namespace
}  // namespace kalondra::input
