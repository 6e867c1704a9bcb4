#include "input/linux/key_levels.h"

#include <X11/XKBlib.h>

#include <bit>
#include <memory>

namespace kalondra::input::xkb {

namespace {

struct KeyboardFree {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFree>;

// The group a key shows while the keyboard is in `group`: a key with fewer groups brings it
// back into its own range as its group information says.
int key_group(XkbDescPtr xkb, int keycode, int group) {
  const int count = XkbKeyNumGroups(xkb, keycode);
  if (count <= 0) return -1;
  if (group < count) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const int target = XkbOutOfRangeGroupNumber(info);
      return target < count ? target : 0;
    }
    case XkbClampIntoRange:
      return count - 1;
    default:
      return group % count;
  }
}

}  // namespace

std::optional<ModifierState> modifier_state(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  return ModifierState{state.mods, state.base_mods, state.latched_mods, state.locked_mods,
                       state.group};
}

std::optional<Stroke> find_stroke(Display* display, KeySym keysym, const ModifierState& state,
                                  unsigned addable, unsigned kept) {
  KeyboardPtr xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb || !xkb->map) return std::nullopt;
  std::optional<Stroke> best;
  int best_cost = 0;
  // A level is selected by the modifiers of one entry of the key's type (level 0 by none of
  // them); only the modifiers the type looks at matter.
  auto consider = [&](int keycode, unsigned relevant, unsigned needs) {
    const unsigned add = needs & ~state.effective;
    const unsigned remove = state.effective & relevant & ~needs;
    if ((add & ~addable) != 0 || (remove & kept) != 0) return;
    const int cost = std::popcount(add) + std::popcount(remove);
    if (best && cost >= best_cost) return;
    best = Stroke{static_cast<KeyCode>(keycode), add, remove};
    best_cost = cost;
  };
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    const int group = key_group(xkb.get(), keycode, state.group);
    if (group < 0) continue;
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb.get(), keycode, group);
    const int width = XkbKeyGroupWidth(xkb.get(), keycode, group);
    if (!type) continue;
    for (int level = 0; level < width; ++level) {
      if (XkbKeySymEntry(xkb.get(), keycode, level, group) != keysym) continue;
      bool plain = level == 0;
      for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (!entry.active) continue;
        if (entry.mods.mask == 0) plain = entry.level == level;
        if (entry.level == level && entry.mods.mask != 0)
          consider(keycode, type->mods.mask, entry.mods.mask);
      }
      if (plain) consider(keycode, type->mods.mask, 0);
    }
  }
  return best;
}

}  // namespace kalondra::input::xkb
