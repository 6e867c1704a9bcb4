#pragma once
// What keeps injected input from the user's window on Windows: a foreground window of a process
// with a higher integrity level (UIPI lets SendInput succeed and drops the input), or the secure
// desktop (SendInput inserts nothing). The queries; the decision to say so is RefusalNotice's.

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace kalondra::input::platform {

// The mandatory integrity level of a process (the last subauthority of its token's
// TokenIntegrityLevel SID), nothing when its token cannot be read.
std::optional<std::uint32_t> process_integrity(std::uint32_t process_id);
std::optional<std::uint32_t> own_integrity();

// The process of the foreground window; nothing when no window has the foreground (another
// desktop has the input).
std::optional<std::uint32_t> foreground_process();

// Whether this process can open the desktop that receives the input: not on the secure desktop.
bool input_desktop_opens();

// Checked after each event the system took; the levels are read again only when the foreground
// window belongs to another process than last time.
class ForegroundRights {
 public:
  ForegroundRights();
  // kHigherRightsWindow while the foreground window outranks this process, else nothing.
  std::optional<Error> obstacle();

 private:
  std::optional<std::uint32_t> own_;
  std::optional<std::uint32_t> process_;  // the foreground process last checked
  bool outranks_ = false;
};

// The failure of an event SendInput did not insert: kSecureDesktop when the input desktop does
// not open, else the plain refusal.
Error refused_input();

}  // namespace kalondra::input::platform
