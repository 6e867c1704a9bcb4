// Input injection on Windows: each record of the translation goes out in its own SendInput
// call, in order. Characters under Control or Alt go out as the foreground layout's keys.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include "capture/displays.h"
#include "input/chord_keys.h"
#include "input/injector.h"
#include "input/send_input.h"
#include "input/windows/foreground_rights.h"

namespace kalondra::input {

namespace {

INPUT to_input(const SendInputRecord& r) {
  INPUT in{};
  if (r.type == SendInputRecord::Type::Mouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouse_data);  // negative wheel amounts wrap, as meant
    in.mi.dwFlags = r.flags;
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
  }
  return in;
}

// The key that types `ch` on the layout of the window that receives the keyboard: the layout
// is per thread, and the foreground window's thread is the one whose layout applies.
std::optional<LayoutKey> key_on_foreground_layout(char32_t ch) {
  if (ch > 0xFFFF) return std::nullopt;  // no key of any layout types it by itself
  const HWND foreground = ::GetForegroundWindow();
  const DWORD thread = foreground != nullptr ? ::GetWindowThreadProcessId(foreground, nullptr) : 0;
  const HKL layout = ::GetKeyboardLayout(thread);
  const SHORT found = ::VkKeyScanExW(static_cast<WCHAR>(ch), layout);
  if (found == -1) return std::nullopt;
  // The high byte holds the modifiers the character needs: Shift (1) is fine, it is the same
  // key; Control (2), Alt (4) and the rest make another character.
  const auto value = static_cast<std::uint16_t>(found);
  if (((value >> 8) & 0xFE) != 0) return std::nullopt;
  const UINT vk = value & 0xFF;
  return LayoutKey{static_cast<std::uint16_t>(vk),
                   static_cast<std::uint16_t>(::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout))};
}

class SendInputInjector final : public Injector {
 public:
  explicit SendInputInjector(capture::PointerSpace space) : space_(space) {}

  Result<> inject_event(const InputEvent& event) override {
    auto records = chord_keys_.records(event, space_, key_on_foreground_layout);
    if (!records) return std::unexpected(std::move(records.error()));
    for (const auto& record : *records) {
      INPUT in = to_input(record);
      if (SendInput(1, &in, sizeof(INPUT)) == 0) return std::unexpected(platform::refused_input());
    }
    return {};
  }

  std::optional<Error> obstacle() override { return rights_.obstacle(); }

 private:
  capture::PointerSpace space_;
  platform::ForegroundRights rights_;
  ChordKeys chord_keys_;
};

}  // namespace

Result<std::unique_ptr<Injector>> make_injector(const capture::DisplayInfo& shared) {
  auto space = capture::pointer_space(shared);
  if (!space) return std::unexpected(std::move(space.error()));
  return std::unique_ptr<Injector>(new SendInputInjector(*space));
}

}  // namespace kalondra::input
