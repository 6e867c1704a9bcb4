#pragma once
// Whether the Control and Alt keys the user holds are the host's Control and Alt, or together
// make AltGr, the key that selects the third character of the keys on most European layouts.
// Fed with the modifier keys as they go down and up; the window system's part (what the layout
// says about the right Alt key, the time of a key message) is asked by the caller.
//
// AltGr is recognised in three ways:
// - the layout's mode key (X's ISO_Level3_Shift on a key of its own, SDL's MODE key);
// - the right Alt key on a layout whose right Alt is AltGr;
// - on Windows, the left Control that the system sends right before such a right Alt, with
//   the same message time: it is no key the user pressed. When that right Alt was not queued
//   yet as the Control came, the Control is withdrawn once the right Alt shows the same time.
// While AltGr is held, characters are text (the layout's @ # € [ ] { } \ | ~), never shortcuts,
// and the keys that make AltGr are not sent to the host.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace kalondra::window {

enum class ModifierKey { LeftControl, RightControl, LeftAlt, RightAlt, Mode };

struct ModifierStroke {
  ModifierKey key = ModifierKey::LeftControl;
  bool pressed = false;
  // The window system's time of the key message in milliseconds, where it tells it.
  std::optional<std::uint32_t> time;
};

class AltGrTracker {
 public:
  enum class Role {
    Own,    // the host's Control or Alt: sent as that key
    AltGr,  // part of AltGr: sent as nothing
  };

  // A modifier key goes down (also a repeat) or up. `next` is the key event queued right after
  // this one, when it is a modifier's; `right_alt_is_alt_gr` tells what the layout says about
  // the right Alt key now, asked only when that matters.
  Role stroke(const ModifierStroke& stroke, const std::optional<ModifierStroke>& next,
              const std::function<bool()>& right_alt_is_alt_gr);

  // Control or Alt held as itself and no AltGr: a character typed now makes a shortcut.
  bool chord_held() const;

  // The system's left Control taken for the user's because the right Alt was not queued yet
  // when it came: recognised with that right Alt, once. The caller releases it on the host.
  bool take_withdrawn_control() { return std::exchange(withdrawn_control_, false); }

  // The keyboard went elsewhere: nothing is held any more.
  void reset();

 private:
  static constexpr std::size_t kKeys = 5;
  std::array<std::optional<Role>, kKeys> held_{};   // by ModifierKey: down, and as what
  std::optional<std::uint32_t> left_control_time_;  // when the left Control held went down
  bool withdrawn_control_ = false;
};

}  // namespace kalondra::window
