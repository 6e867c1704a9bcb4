#pragma once
// Input records: one InputEvent in a session record of kind 3. Numbers are big-endian.
//
//   tag 1 Move   x(2) y(2)                 6 bytes in all
//   tag 2 Button button(1) pressed(1)      4
//   tag 3 Wheel  dx(2) dy(2)               6
//   tag 4 Char   code point(4) pressed(1)  7
//   tag 5 Key    key(1) pressed(1)         4
//
// A reader accepts a longer record and ignores what follows the fields.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "input/input_event.h"

namespace kalondra::session {

inline constexpr std::uint8_t kInputRecordKind = 3;

std::vector<std::uint8_t> encode_input_record(const input::InputEvent& event);

// `record` is a whole plaintext whose first byte is kInputRecordKind.
Result<input::InputEvent> decode_input_record(std::span<const std::uint8_t> record);

}  // namespace kalondra::session
