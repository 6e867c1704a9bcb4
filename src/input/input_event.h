#pragma once
// One keyboard or mouse action of the viewer's user, as it travels to the host.

#include <cstdint>
#include <variant>

namespace kalondra::input {

// Pointer position over the shared image: 0 is the left (top) edge, 65535 the right (bottom).
struct Move {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Move&) const = default;
};

// 0 left, 1 right, 2 middle.
struct Button {
  std::uint8_t button = 0;
  bool pressed = false;
  bool operator==(const Button&) const = default;
};

// Wheel steps: positive dy is a step forward (up), positive dx a step to the right.
struct Wheel {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const Wheel&) const = default;
};

// A character of text, sent when its key goes down and again when it comes up.
struct Char {
  char32_t ch = 0;
  bool pressed = false;
  bool operator==(const Char&) const = default;
};

// A key without text; `key` is a code of the key table (see KeyName).
struct Key {
  std::uint8_t key = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};

using InputEvent = std::variant<Move, Button, Wheel, Char, Key>;

// The key table: codes 1 to 29.
enum KeyName : std::uint8_t {
  kEnter = 1,
  kBackspace = 2,
  kTab = 3,
  kEscape = 4,
  kDelete = 5,
  kHome = 6,
  kEnd = 7,
  kPageUp = 8,
  kPageDown = 9,
  kLeft = 10,
  kRight = 11,
  kUp = 12,
  kDown = 13,
  kShift = 14,
  kControl = 15,
  kAlt = 16,
  kSuper = 17,
  kF1 = 18,  // F1..F12 are 18..29
  kF12 = 29,
};

inline constexpr std::uint8_t kLastKeyCode = kF12;
inline constexpr std::uint8_t kButtonCount = 3;

}  // namespace kalondra::input
