#include "protocol/utf8.h"

#include <cstdint>

#include "base/utf8.h"

namespace kalondra::protocol {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  bool cut;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence_at(text, i, cp, cut);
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
  utf8_sequence_at(text, i, cp, cut);
  return cut;
}

std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  bool cut;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = utf8_sequence_at(text, start, cp, cut);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last sequence.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    if (utf8_sequence_at(text, begin, cp, cut) != text.size() - begin || !is_unicode_space(cp))
      break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

}  // namespace kalondra::protocol
