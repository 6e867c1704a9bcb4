// Shortcuts through the SendInput injector into an edit control of this test, under wine on the
// private X server of scripts/wine-run: Ctrl+C, Ctrl+V and Ctrl+X act on the text (the control's
// own shortcuts), Ctrl+A through an accelerator table as programs have them, and plain
// characters still type. Without a desktop the cases are skipped.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "input/injector.h"

namespace kalondra::input {
namespace {

using namespace std::chrono_literals;

constexpr WORD kSelectAll = 40001;  // the command of the window's Ctrl+A accelerator
HWND g_edit = nullptr;

LRESULT CALLBACK parent_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_COMMAND && LOWORD(w) == kSelectAll && g_edit != nullptr) {
    ::SendMessageW(g_edit, EM_SETSEL, 0, -1);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

class EditShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW type{};
    type.lpfnWndProc = parent_proc;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"kalondra-prueba-atajos";
    ::RegisterClassW(&type);  // fails harmlessly when an earlier case registered it
    window_ = ::CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"prueba de atajos",
                                WS_POPUP | WS_VISIBLE, 120, 90, 420, 80, nullptr, nullptr,
                                type.hInstance, nullptr);
    if (window_ == nullptr)
      GTEST_SKIP() << "wine no tiene escritorio (CreateWindowExW: error " << ::GetLastError()
                   << "); arranque antes scripts/wine-run --start";
    edit_ = ::CreateWindowExW(0, L"EDIT", L"hola mundo",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 400, 30,
                              window_, nullptr, type.hInstance, nullptr);
    ASSERT_NE(edit_, nullptr) << "CreateWindowExW(EDIT): error " << ::GetLastError();
    g_edit = edit_;
    ACCEL select_all{FVIRTKEY | FCONTROL, 'A', kSelectAll};
    accelerators_ = ::CreateAcceleratorTableW(&select_all, 1);
    ASSERT_NE(accelerators_, nullptr);
    ::SetForegroundWindow(window_);
    ::SetFocus(edit_);
    ASSERT_TRUE(pump_until([&] { return ::GetFocus() == edit_; }))
        << "el control de edición no recibe el foco";
    auto injector = make_injector({1, 0, 0, true});
    ASSERT_TRUE(injector) << injector.error().one_line();
    injector_ = std::move(*injector);
  }

  void TearDown() override {
    if (window_ == nullptr) return;
    pump_until([] { return false; }, 100ms);  // what is still on its way
    for (int vk :
         {VK_CONTROL, VK_MENU, VK_SHIFT, int{'A'}, int{'C'}, int{'V'}, int{'X'}, VK_PACKET}) {
      if ((::GetAsyncKeyState(vk) & 0x8000) == 0) continue;
      ADD_FAILURE() << "sigue pulsada: 0x" << std::hex << vk;
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = static_cast<WORD>(vk);
      in.ki.dwFlags = KEYEVENTF_KEYUP;
      ::SendInput(1, &in, sizeof in);  // the desktop outlives this process
    }
    ::DestroyWindow(window_);
    if (accelerators_ != nullptr) ::DestroyAcceleratorTable(accelerators_);
    g_edit = nullptr;
  }

  // Dispatches this thread's messages as a program's loop does (accelerators, then characters)
  // until `done` holds; false when the safety net ran out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (accelerators_ != nullptr &&
            ::TranslateAcceleratorW(window_, accelerators_, &message) != 0) {
          continue;
        }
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

  std::wstring text() const {
    std::wstring out(static_cast<std::size_t>(::GetWindowTextLengthW(edit_)) + 1, L'\0');
    out.resize(static_cast<std::size_t>(
        ::GetWindowTextW(edit_, out.data(), static_cast<int>(out.size()))));
    return out;
  }

  // Waits for the text, and says what it was when it did not come.
  void expect_text(const std::wstring& expected) {
    const bool came = pump_until([&] { return text() == expected; }, 5s);
    EXPECT_TRUE(came) << "texto: \"" << narrow(text()) << "\", se esperaba \"" << narrow(expected)
                      << "\"";
  }

  static std::string narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

  void select_all_directly() { ::SendMessageW(edit_, EM_SETSEL, 0, -1); }
  void caret_to_end_directly() {
    const auto end = static_cast<WPARAM>(::GetWindowTextLengthW(edit_));
    ::SendMessageW(edit_, EM_SETSEL, end, static_cast<LPARAM>(end));
  }

  static std::vector<InputEvent> with_control(char32_t c) {
    return {Key{kControl, true}, Char{c, true}, Char{c, false}, Key{kControl, false}};
  }
  static std::vector<InputEvent> typed(char32_t c) { return {Char{c, true}, Char{c, false}}; }

  HWND window_ = nullptr;
  HWND edit_ = nullptr;
  HACCEL accelerators_ = nullptr;
  std::unique_ptr<Injector> injector_;
};

// The fault this guards against: Ctrl+C and Ctrl+V typed as text replaced the selection with
// "cv". Copy and paste over the same selection leave the text as it was.
TEST_F(EditShortcutsTest, CopyThenPasteOverTheSelectionLeavesTheText) {
  select_all_directly();
  inject(with_control(U'c'));
  inject(with_control(U'v'));
  inject({Key{kEnd, true}, Key{kEnd, false}});
  inject(typed(U'!'));  // plain text after the shortcuts: a mark that all of them arrived
  expect_text(L"hola mundo!");
}

TEST_F(EditShortcutsTest, PasteInsertsWhatCopyTook) {
  select_all_directly();
  inject(with_control(U'c'));
  inject({Key{kEnd, true}, Key{kEnd, false}});
  inject(with_control(U'v'));
  expect_text(L"hola mundohola mundo");
}

TEST_F(EditShortcutsTest, SelectAllThenTypingReplacesEverything) {
  caret_to_end_directly();
  inject(with_control(U'a'));
  inject(typed(U'x'));
  inject(typed(U'\u00F1'));  // a character no key of the layout types stays Unicode
  expect_text(L"x\u00F1");
}

// Control held over several letters, let go before the last one comes up: each letter is a
// shortcut, and nothing stays down afterwards (the fixture checks).
TEST_F(EditShortcutsTest, ControlReleasedFirstLeavesNoKeyDown) {
  caret_to_end_directly();
  inject({Key{kControl, true}, Char{U'a', true}, Char{U'a', false}, Char{U'x', true},
          Key{kControl, false}, Char{U'x', false}});
  inject(typed(U'y'));
  expect_text(L"y");  // Ctrl+A selected all, Ctrl+X cut it, y typed into the empty field
}

}  // namespace
}  // namespace kalondra::input
