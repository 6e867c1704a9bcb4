#pragma once
// The window's two screens, drawn from scratch at every repaint: home (this machine's ID and
// password, and the form to reach another machine) and viewer (a bar with the peer line and the
// disconnect button above the remote image). Both record the rectangles the window hit-tests.

#include <vector>

#include "ui/canvas.h"
#include "ui/font.h"
#include "ui/image_controls.h"
#include "ui/shared.h"
#include "ui/viewer_bar.h"

namespace kalondra::ui {

namespace palette {
inline constexpr Colour kBackground = 0x0F1216;
inline constexpr Colour kPanel = 0x1A1F26;
inline constexpr Colour kLine = 0x2C343F;
inline constexpr Colour kAccent = 0xC2591B;
inline constexpr Colour kText = 0xE8EAED;
inline constexpr Colour kMuted = 0x8A949F;
inline constexpr Colour kPassword = 0xE07A35;
inline constexpr Colour kError = 0xD34A3A;
inline constexpr Colour kOk = 0x3FA95E;
inline constexpr Colour kWhite = 0xFFFFFF;
}  // namespace palette

// Draws the home screen; stores the fields' rectangles in them and the connect button's in
// `connect_button`. Holds the state's lock while it draws. While this machine shares its screen
// the sharing card takes the connect form's place: the form's rectangles are then empty, and the
// card's stop button goes to `stop_sharing` (empty otherwise), when given.
void draw_home_screen(Canvas& canvas, Font& font, UiState& state, TextField& id_field,
                      TextField& password_field, Focus focus, float scale, Rect& connect_button,
                      Rect* stop_sharing = nullptr);
// The same, with the devices connected to last (the state's recent_devices) in place of the
// second card's closing hint, each in a chip recorded in `recent`, as many as fit in the row.
// Without recent devices the screen is the one above and `recent` is emptied.
void draw_home_screen(Canvas& canvas, Font& font, UiState& state, TextField& id_field,
                      TextField& password_field, Focus focus, float scale, Rect& connect_button,
                      std::vector<RecentChip>& recent, Rect* stop_sharing = nullptr);

// Draws the viewer screen; stores the disconnect button and, when an image is drawn, the image
// rectangle (which otherwise keeps its earlier value). With `image_controls`, the image controls
// of the state too, and their rectangles there (ui/image_controls.h).
void draw_viewer_screen(Canvas& canvas, Font& font, UiState& state, FrameSlot& frames, float scale,
                        Rect& disconnect_button, Rect& image_rect,
                        ImageControlHits* image_controls = nullptr);
// The same as the window shows it: in a window, the bar above the image; in full screen, the
// image over the whole canvas and the bar over its top while it is shown. A bar not drawn
// leaves empty rectangles in `bar`.
void draw_viewer_screen(Canvas& canvas, Font& font, UiState& state, FrameSlot& frames, float scale,
                        const ViewerView& view, ViewerBar& bar, Rect& image_rect);

// The remote image scaled to fit below a bar `bar` pixels tall, keeping its aspect ratio,
// nearest-neighbour sampled. Returns false (drawing nothing) when the slot is empty.
bool present_frame(Canvas& canvas, FrameSlot& frames, std::int32_t bar, Rect& image_rect);

}  // namespace kalondra::ui
