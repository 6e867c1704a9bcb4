#pragma once
// What the connect form's password field can hold, seen from the other side: a host whose
// password holds something the field never produces can never be reached from the window.
// The field upper-cases every character typed, takes no control characters, types nothing for
// the space bar, trims white space at both ends and takes at most 16 characters.

#include <string_view>

namespace kalondra::window {

struct PasswordObstacles {
  bool empty = false;       // nothing is left once trimmed
  bool lower_case = false;  // letters the field would turn into capitals
  bool other_case = false;  // other characters the field writes in another form
  bool blanks = false;      // spaces, or white space at either end
  bool controls = false;    // control characters
  bool too_long = false;    // more than the field's 16 characters

  bool any() const { return empty || lower_case || other_case || blanks || controls || too_long; }
  bool operator==(const PasswordObstacles&) const = default;
};

// `password` must be valid UTF-8.
PasswordObstacles password_form_obstacles(std::string_view password);

}  // namespace kalondra::window
