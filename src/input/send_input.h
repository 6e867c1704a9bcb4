#pragma once
// How an InputEvent becomes the sequence of SendInput records on Windows, as plain data so it
// can be checked on any system. The Windows backend copies each record into an INPUT and
// passes it to its own SendInput call, in order.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "capture/displays.h"
#include "input/input_event.h"

namespace kalondra::input {

struct SendInputRecord {
  enum class Type : std::uint32_t { Mouse = 0, Keyboard = 1 };  // INPUT_MOUSE, INPUT_KEYBOARD
  Type type = Type::Mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // signed wheel amount; stored into the DWORD as is
  std::uint32_t flags = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool operator==(const SendInputRecord&) const = default;
};

namespace flags {
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kUnicode = 0x0004;
}  // namespace flags

inline constexpr std::int32_t kWheelDelta = 120;

// The virtual key of a key-table code, nothing outside 1..29.
std::optional<std::uint16_t> virtual_key(std::uint8_t key);

// The absolute position (0..65535 over the whole virtual desktop) of a point given over the
// shared monitor's image, so that the pointer lands on that monitor.
std::int32_t desktop_coordinate(std::uint16_t over_monitor, std::int32_t monitor_start,
                                std::uint32_t monitor_length, std::int32_t desktop_start,
                                std::uint32_t desktop_length);

// The records for one event, in the order they are sent. A Wheel of (0, 0) gives none.
Result<std::vector<SendInputRecord>> send_input_records(const InputEvent& event,
                                                        const capture::PointerSpace& space);

}  // namespace kalondra::input
