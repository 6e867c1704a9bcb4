#include "input/send_input.h"

#include <algorithm>

#include "base/fill.h"

namespace kalondra::input {

namespace {

constexpr std::uint16_t kVirtualKeys[] = {
    0x0D, 0x08, 0x09, 0x1B, 0x2E, 0x24, 0x23, 0x21, 0x22, 0x25,              // Enter .. Left
    0x27, 0x26, 0x28, 0x10, 0x11, 0x12, 0x5B,                                // Right .. Windows
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,  // F1 .. F12
};

SendInputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t f) {
  return {SendInputRecord::Type::Mouse, dx, dy, data, f, 0, 0};
}

SendInputRecord keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t f) {
  return {SendInputRecord::Type::Keyboard, 0, 0, 0, f, vk, scan};
}

}  // namespace

std::optional<std::uint16_t> virtual_key(std::uint8_t key) {
  if (key == 0 || key > kLastKeyCode) return std::nullopt;
  return kVirtualKeys[key - 1];
}

std::int32_t desktop_coordinate(std::uint16_t over_monitor, std::int32_t monitor_start,
                                std::uint32_t monitor_length, std::int32_t desktop_start,
                                std::uint32_t desktop_length) {
  if (desktop_length <= 1) return 0;
  // Pixel p of the desktop (fractional: offset + v * (length - 1) / 65535) scaled so that the
  // desktop's first and last pixels are 0 and 65535, rounded to the nearest unit.
  const std::int64_t offset = std::int64_t{monitor_start} - desktop_start;
  const std::int64_t span = monitor_length > 0 ? std::int64_t{monitor_length} - 1 : 0;
  const std::int64_t numerator = offset * 65535 + std::int64_t{over_monitor} * span;
  const std::int64_t denominator = std::int64_t{desktop_length} - 1;
  const std::int64_t value = (numerator + denominator / 2) / denominator;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

Result<std::vector<SendInputRecord>> send_input_records(const InputEvent& event,
                                                        const capture::PointerSpace& space) {
  std::vector<SendInputRecord> out;
  if (const auto* m = std::get_if<Move>(&event)) {
    const auto& mon = space.monitor;
    const auto& desk = space.desktop;
    out.push_back(mouse(desktop_coordinate(m->x, mon.x, mon.width, desk.x, desk.width),
                        desktop_coordinate(m->y, mon.y, mon.height, desk.y, desk.height), 0,
                        flags::kMove | flags::kAbsolute | flags::kVirtualDesk));
  } else if (const auto* b = std::get_if<Button>(&event)) {
    static constexpr std::uint32_t kDown[] = {flags::kLeftDown, flags::kRightDown,
                                              flags::kMiddleDown};
    static constexpr std::uint32_t kUp[] = {flags::kLeftUp, flags::kRightUp, flags::kMiddleUp};
    if (b->button >= kButtonCount) return fail(fill("botón desconocido: {}", b->button));
    out.push_back(mouse(0, 0, 0, b->pressed ? kDown[b->button] : kUp[b->button]));
  } else if (const auto* w = std::get_if<Wheel>(&event)) {
    if (w->dy != 0) out.push_back(mouse(0, 0, w->dy * kWheelDelta, flags::kWheel));
    if (w->dx != 0) out.push_back(mouse(0, 0, w->dx * kWheelDelta, flags::kHWheel));
  } else if (const auto* c = std::get_if<Char>(&event)) {
    const std::uint32_t f = flags::kUnicode | (c->pressed ? 0 : flags::kKeyUp);
    const auto cp = static_cast<std::uint32_t>(c->ch);
    if (cp > 0xFFFF) {
      const std::uint32_t v = cp - 0x10000;
      out.push_back(keyboard(0, static_cast<std::uint16_t>(0xD800 + (v >> 10)), f));
      out.push_back(keyboard(0, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), f));
    } else {
      out.push_back(keyboard(0, static_cast<std::uint16_t>(cp), f));
    }
  } else if (const auto* k = std::get_if<Key>(&event)) {
    const auto vk = virtual_key(k->key);
    if (!vk) return fail(fill("tecla desconocida: {}", k->key));
    out.push_back(keyboard(*vk, 0, k->pressed ? 0 : flags::kKeyUp));
  }
  return out;
}

}  // namespace kalondra::input
