#include "protocol/utf8.h"

#include <cstdint>

namespace kalondra::protocol {
namespace {

// Decodes one well-formed sequence at `i`; returns its length, 0 when malformed or cut short.
// `cut` is set when the bytes so far are a valid start that the text ends in the middle of.
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& cp, bool& cut) {
  cut = false;
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      cut = true;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  bool cut;
  while (i < text.size()) {
    const std::size_t n = sequence_at(text, i, cp, cut);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool ends_in_truncated_sequence(std::string_view text) {
  const std::size_t i = valid_utf8_prefix(text);
  if (i == text.size()) return false;
  char32_t cp;
  bool cut;
  sequence_at(text, i, cp, cut);
  return cut;
}

std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  bool cut;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = sequence_at(text, start, cp, cut);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last sequence.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    if (sequence_at(text, begin, cp, cut) != text.size() - begin || !is_unicode_space(cp)) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

}  // namespace kalondra::protocol
