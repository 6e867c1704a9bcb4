#include "input/keysyms.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace kalondra::input {
namespace {

TEST(KeysymsTest, KeyTableMapsToXKeysyms) {
  const std::uint32_t expected[] = {
      XK_Return,  XK_BackSpace, XK_Tab,   XK_Escape, XK_Delete, XK_Home,    XK_End,       XK_Prior,
      XK_Next,    XK_Left,      XK_Right, XK_Up,     XK_Down,   XK_Shift_L, XK_Control_L, XK_Alt_L,
      XK_Super_L, XK_F1,        XK_F2,    XK_F3,     XK_F4,     XK_F5,      XK_F6,        XK_F7,
      XK_F8,      XK_F9,        XK_F10,   XK_F11,    XK_F12};
  for (std::uint8_t code = 1; code <= 29; ++code)
    EXPECT_EQ(keysym_for_key(code), expected[code - 1]) << int{code};
  EXPECT_EQ(keysym_for_key(0), std::nullopt);
  EXPECT_EQ(keysym_for_key(30), std::nullopt);
}

TEST(KeysymsTest, CharactersMapToTheirKeysyms) {
  struct Case {
    char32_t ch;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {U'a', XK_a},
      {U'A', XK_A},
      {U' ', XK_space},
      {U'~', XK_asciitilde},
      {U'\u00F1', XK_ntilde},
      {U'\u00A0', XK_nobreakspace},
      {U'\u00FF', XK_ydiaeresis},
      {U'\u20AC', 0x010020AC},  // euro sign
      {U'\U0001F600', 0x0101F600},
      {U'\b', XK_BackSpace},
      {U'\t', XK_Tab},
      {U'\r', XK_Return},
      {U'\n', XK_Return},
      {U'\x1b', XK_Escape},
      {U'\x7f', XK_Delete},
      {U'\x85', 0x01000085},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keysym_for_char(c.ch), c.keysym) << static_cast<std::uint32_t>(c.ch);
}

}  // namespace
}  // namespace kalondra::input
