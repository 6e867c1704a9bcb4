#include "window/password_form.h"

#include <unicode/uchar.h>

#include <string>

#include "base/utf8.h"
#include "protocol/utf8.h"
#include "window/window_app.h"

namespace kalondra::window {

namespace {

constexpr std::size_t kFieldChars = 16;  // the password field's limit

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

PasswordObstacles password_form_obstacles(std::string_view password) {
  PasswordObstacles found;
  const std::string_view trimmed = protocol::trim_unicode_space(password);
  found.empty = trimmed.empty();
  found.blanks = trimmed.size() != password.size();
  const auto chars = decode_utf8(password);
  found.too_long = chars.size() > kFieldChars;
  for (char32_t c : chars) {
    if (c == U' ') {
      found.blanks = true;  // the space bar types nothing into the field
    } else if (is_control(c)) {
      found.controls = true;
    } else {
      std::string own;
      append_utf8(own, c);
      if (full_upper_case(c) == own) continue;
      if (u_islower(static_cast<UChar32>(c))) {
        found.lower_case = true;
      } else {
        found.other_case = true;
      }
    }
  }
  return found;
}

}  // namespace kalondra::window
