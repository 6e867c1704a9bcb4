#pragma once
// X keysyms for the keys of the key table and for characters of text (numbers only, so the
// mapping can be checked without an X server).

#include <cstdint>
#include <optional>

namespace kalondra::input {

// The keysym pressed for a key-table code, nothing outside 1..29.
std::optional<std::uint32_t> keysym_for_key(std::uint8_t key);

// The keysym that types `ch`: Latin-1 characters are their own keysym, control characters
// with a key of their own map to it, everything else uses the Unicode keysym range.
std::uint32_t keysym_for_char(char32_t ch);

}  // namespace kalondra::input
