#pragma once
// Characters typed under Control or Alt, on Windows. A Unicode event reaches the focused window
// as a character of text (VK_PACKET, then WM_CHAR), so Ctrl+C would type a "c" and no shortcut
// would ever fire. While the viewer holds Control or Alt, a character therefore goes to the
// desktop as the key that types it on the layout of the foreground window, under the modifiers
// already held; plain text, and characters that layout has no key of its own for, stay
// Unicode. The viewer sends no Control or Alt for AltGr, so AltGr's characters stay text.
//
// Kept as plain data like the rest of the translation: the layout is asked through KeyFinder.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/error.h"
#include "capture/displays.h"
#include "input/input_event.h"
#include "input/send_input.h"

namespace kalondra::input {

// A key of the layout: its virtual key and its scan code.
struct LayoutKey {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool operator==(const LayoutKey&) const = default;
};

// The key that types `ch` on the foreground window's layout by itself or with Shift; nothing
// when there is none (or it takes Control or Alt, as AltGr's characters do).
using KeyFinder = std::function<std::optional<LayoutKey>(char32_t)>;

class ChordKeys {
 public:
  // The records for one event, as send_input_records gives them, except for a character under
  // Control or Alt (and its release, whenever it comes). Keeps track of the Control and Alt
  // keys the events hold down.
  Result<std::vector<SendInputRecord>> records(const InputEvent& event,
                                               const capture::PointerSpace& space,
                                               const KeyFinder& find);

 private:
  bool control_ = false;
  bool alt_ = false;
  std::map<char32_t, LayoutKey> as_keys_;  // characters down as keys, released the same way
};

}  // namespace kalondra::input
