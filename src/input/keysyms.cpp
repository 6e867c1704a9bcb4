#include "input/keysyms.h"

#include "input/input_event.h"

namespace kalondra::input {

namespace {

constexpr std::uint32_t kKeysyms[] = {
    0xFF0D,                                          // Return
    0xFF08,                                          // BackSpace
    0xFF09,                                          // Tab
    0xFF1B,                                          // Escape
    0xFFFF,                                          // Delete
    0xFF50,                                          // Home
    0xFF57,                                          // End
    0xFF55,                                          // Prior (Page Up)
    0xFF56,                                          // Next (Page Down)
    0xFF51,                                          // Left
    0xFF53,                                          // Right
    0xFF52,                                          // Up
    0xFF54,                                          // Down
    0xFFE1,                                          // Shift_L
    0xFFE3,                                          // Control_L
    0xFFE9,                                          // Alt_L
    0xFFEB,                                          // Super_L
    0xFFBE, 0xFFBF, 0xFFC0, 0xFFC1, 0xFFC2, 0xFFC3,  // F1 .. F6
    0xFFC4, 0xFFC5, 0xFFC6, 0xFFC7, 0xFFC8, 0xFFC9,  // F7 .. F12
};

}  // namespace

std::optional<std::uint32_t> keysym_for_key(std::uint8_t key) {
  if (key == 0 || key > kLastKeyCode) return std::nullopt;
  return kKeysyms[key - 1];
}

std::uint32_t keysym_for_char(char32_t ch) {
  const auto cp = static_cast<std::uint32_t>(ch);
  switch (cp) {
    case 0x08:
      return 0xFF08;  // BackSpace
    case 0x09:
      return 0xFF09;  // Tab
    case 0x0A:
    case 0x0D:
      return 0xFF0D;  // Return
    case 0x1B:
      return 0xFF1B;  // Escape
    case 0x7F:
      return 0xFFFF;  // Delete
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

}  // namespace kalondra::input
