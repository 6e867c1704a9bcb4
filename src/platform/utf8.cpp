#include "platform/utf8.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace kalondra::platform {
namespace {

// Length of the well-formed sequence at the start of `text`, 0 when there is none.
std::size_t sequence_length(std::string_view text) {
  char32_t cp = 0;
  bool cut = false;
  return utf8_sequence_at(text, 0, cp, cut);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t n = sequence_length(text);
    auto b0 = static_cast<std::uint8_t>(text[0]);
    if (n == 0 || (n == 1 && (b0 < 0x20 || b0 == 0x7F))) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b0);
      out += escaped;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kalondra::platform
