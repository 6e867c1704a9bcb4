// Input injection on Windows: each record of the translation goes out in its own SendInput
// call, in order.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include "capture/displays.h"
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

class SendInputInjector final : public Injector {
 public:
  explicit SendInputInjector(capture::PointerSpace space) : space_(space) {}

  Result<> inject_event(const InputEvent& event) override {
    auto records = send_input_records(event, space_);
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
};

}  // namespace

Result<std::unique_ptr<Injector>> make_injector(const capture::DisplayInfo& shared) {
  auto space = capture::pointer_space(shared);
  if (!space) return std::unexpected(std::move(space.error()));
  return std::unique_ptr<Injector>(new SendInputInjector(*space));
}

}  // namespace kalondra::input
