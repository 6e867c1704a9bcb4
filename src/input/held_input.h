#pragma once
// What a stream of input events holds down at its far end: the characters, keys and buttons sent
// as pressed and not released since. Whoever ends such a stream sends the releases, so that
// nothing stays down on the desktop that received it.

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "input/input_event.h"

namespace kalondra::input {

class HeldInput {
 public:
  // Takes note of an event that went out.
  void applied(const InputEvent& event) {
    if (const auto* c = std::get_if<Char>(&event)) {
      update(chars_, c->ch, c->pressed);
    } else if (const auto* k = std::get_if<Key>(&event)) {
      update(keys_, k->key, k->pressed);
    } else if (const auto* b = std::get_if<Button>(&event)) {
      update(buttons_, b->button, b->pressed);
    }
  }

  // The releases, characters before the keys that may modify them, buttons last.
  std::vector<InputEvent> releases() const {
    std::vector<InputEvent> out;
    for (char32_t c : chars_) out.push_back(Char{c, false});
    for (std::uint8_t key : keys_) out.push_back(Key{key, false});
    for (std::uint8_t button : buttons_) out.push_back(Button{button, false});
    return out;
  }

 private:
  template <class T>
  static void update(std::set<T>& held, T value, bool pressed) {
    if (pressed) {
      held.insert(value);
    } else {
      held.erase(value);
    }
  }

  std::set<char32_t> chars_;
  std::set<std::uint8_t> keys_;
  std::set<std::uint8_t> buttons_;
};

}  // namespace kalondra::input
