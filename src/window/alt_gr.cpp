#include "window/alt_gr.h"

namespace kalondra::window {

namespace {

std::size_t slot(ModifierKey key) { return static_cast<std::size_t>(key); }

// The left Control that Windows sends for AltGr: the very next key message is the right Alt
// going down, stamped with the same time, on a layout where that key is AltGr.
bool system_control(const ModifierStroke& stroke, const std::optional<ModifierStroke>& next,
                    const std::function<bool()>& right_alt_is_alt_gr) {
  return stroke.key == ModifierKey::LeftControl && stroke.time && next &&
         next->key == ModifierKey::RightAlt && next->pressed && next->time == stroke.time &&
         right_alt_is_alt_gr();
}

}  // namespace

AltGrTracker::Role AltGrTracker::stroke(const ModifierStroke& stroke,
                                        const std::optional<ModifierStroke>& next,
                                        const std::function<bool()>& right_alt_is_alt_gr) {
  std::optional<Role>& held = held_[slot(stroke.key)];
  if (!stroke.pressed) {
    const Role role = held.value_or(Role::Own);
    held.reset();
    return role;
  }
  if (held) return *held;  // a repeat keeps what the key is
  if (stroke.key == ModifierKey::Mode ||
      (stroke.key == ModifierKey::RightAlt && right_alt_is_alt_gr()) ||
      system_control(stroke, next, right_alt_is_alt_gr)) {
    held = Role::AltGr;
  } else {
    held = Role::Own;
  }
  if (stroke.key == ModifierKey::LeftControl) left_control_time_ = stroke.time;
  // A right Alt that is AltGr at the very time of the left Control held as the user's: that
  // Control was the system's after all.
  std::optional<Role>& control = held_[slot(ModifierKey::LeftControl)];
  if (stroke.key == ModifierKey::RightAlt && *held == Role::AltGr && control == Role::Own &&
      stroke.time && left_control_time_ == stroke.time) {
    control = Role::AltGr;
    withdrawn_control_ = true;
  }
  return *held;
}

bool AltGrTracker::chord_held() const {
  bool chord = false;
  for (const std::optional<Role>& held : held_) {
    if (held == Role::AltGr) return false;
    if (held == Role::Own) chord = true;  // only Control and Alt keys are ever held as their own
  }
  return chord;
}

void AltGrTracker::reset() {
  held_.fill(std::nullopt);
  left_control_time_.reset();
  withdrawn_control_ = false;
}

}  // namespace kalondra::window
