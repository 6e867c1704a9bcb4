#include "input/chord_keys.h"

namespace kalondra::input {

namespace {

SendInputRecord key_record(const LayoutKey& key, bool pressed) {
  SendInputRecord r;
  r.type = SendInputRecord::Type::Keyboard;
  r.vk = key.vk;
  r.scan = key.scan;
  r.flags = pressed ? 0 : flags::kKeyUp;
  return r;
}

}  // namespace

Result<std::vector<SendInputRecord>> ChordKeys::records(const InputEvent& event,
                                                        const capture::PointerSpace& space,
                                                        const KeyFinder& find) {
  if (const auto* k = std::get_if<Key>(&event)) {
    if (k->key == kControl) control_ = k->pressed;
    if (k->key == kAlt) alt_ = k->pressed;
  } else if (const auto* c = std::get_if<Char>(&event)) {
    if (!c->pressed) {
      // Up the way it went down, whatever is held now.
      if (auto it = as_keys_.find(c->ch); it != as_keys_.end()) {
        const LayoutKey key = it->second;
        as_keys_.erase(it);
        return std::vector<SendInputRecord>{key_record(key, false)};
      }
    } else if (auto it = as_keys_.find(c->ch); it != as_keys_.end()) {
      return std::vector<SendInputRecord>{key_record(it->second, true)};  // a repeat
    } else if (control_ || alt_) {
      if (const auto key = find(c->ch)) {
        as_keys_.emplace(c->ch, *key);
        return std::vector<SendInputRecord>{key_record(*key, true)};
      }
    }
  }
  return send_input_records(event, space);
}

}  // namespace kalondra::input
