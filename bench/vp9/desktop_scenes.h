#pragma once
// Synthesised 1920 x 1080 desktops for the codec benchmark, drawn with the program's own
// typeface: a dark terminal and a light editor window full of anti-aliased text on a gradient
// wallpaper, with a panel and a clock. Each scene is a sequence of screens, frame n the screen
// after n steps of what the user does.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/frame_source.h"

namespace kalondra::bench {

enum class Scene {
  Still,   // nothing changes
  Typing,  // one character typed at the terminal's prompt per frame, Enter every 60
  Scroll,  // the terminal's output moves up one line per frame
  Drag,    // the editor window dragged 8 px right and 4 px down per frame, to and fro
};

std::string_view scene_name(Scene scene);

class DesktopScenes {
 public:
  DesktopScenes(std::uint32_t width, std::uint32_t height);
  ~DesktopScenes();
  DesktopScenes(const DesktopScenes&) = delete;
  DesktopScenes& operator=(const DesktopScenes&) = delete;

  // Frame `n` of `scene` as a BGRX screen image, written over `out` (sized on first use).
  void render(Scene scene, std::uint32_t n, capture::RawFrame& out);

 private:
  struct Painter;
  std::unique_ptr<Painter> painter_;
};

}  // namespace kalondra::bench
