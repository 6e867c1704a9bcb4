#pragma once
// The card that takes the place of the connect form while this machine shares its screen: who
// watches, since when and whether they may control, and the button that ends the sharing at
// once. Drawn only while some host session streams; otherwise the home screen is as it always is.

#include <cstdint>
#include <map>

#include "ui/canvas.h"
#include "ui/font.h"
#include "ui/shared.h"

namespace kalondra::ui {

// The card at (x, y), `width` wide and as tall as the connect form's card, for `watchers` (at
// least one). Stores the stop button's rectangle in `stop_button`.
void draw_sharing_card(Canvas& canvas, Font& font, const std::map<std::uint64_t, Watcher>& watchers,
                       std::int32_t x, std::int32_t y, std::int32_t width, float scale,
                       Rect& stop_button);

// "desde las 14:03 · puede controlar", or "· solo mira".
std::string watcher_details(const Watcher& watcher);

}  // namespace kalondra::ui
