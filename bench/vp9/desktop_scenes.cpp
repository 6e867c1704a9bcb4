#include "desktop_scenes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/fill.h"
#include "ui/canvas.h"
#include "ui/font.h"

namespace kalondra::bench {

namespace {

using ui::Colour;

constexpr const char* kWords[] = {
    "documentos", "proyecto", "registro",    "servidor", "conexión", "pantalla", "imagen",
    "usuario",    "compilar", "prueba",      "archivo",  "red",      "clave",    "equipo",
    "build",      "include",  "src",         "media",    "codec",    "frame",    "return",
    "const",      "auto",     "std::vector", "uint8_t",  "width",    "height",   "stride"};

std::uint32_t mix(std::uint32_t n) {
  n ^= n >> 16;
  n *= 0x7FEB352Du;
  n ^= n >> 15;
  n *= 0x846CA68Bu;
  return n ^ (n >> 16);
}

// Line `n` of a shell session's output: listings, compiler messages, log lines.
std::string terminal_line(std::uint32_t n) {
  const std::uint32_t h = mix(n);
  const auto word = [&](unsigned k) { return kWords[mix(n * 31 + k) % std::size(kWords)]; };
  switch (h % 4) {
    case 0:
      return fill("-rw-r--r-- 1 usuario usuario {} dic 31 {}:{} {}_{}.cpp", h % 90000, h % 24,
                  n % 60, word(1), word(2));
    case 1:
      return fill("[{}/412] Building CXX object src/{}/CMakeFiles/{}.dir/{}.cpp.o", n % 412,
                  word(1), word(2), word(3));
    case 2:
      return fill("{}:{}:{}: aviso: variable '{}' sin usar [-Wunused-variable]", word(1), h % 900,
                  h % 80, word(2));
    default:
      return fill("2026-12-31 {}:{}:{} INFO {} {} {} en {} ms", h % 24, n % 60, (n * 7) % 60,
                  word(1), word(2), word(3), h % 1000);
  }
}

// Line `n` of a source file in the editor.
std::string editor_line(std::uint32_t n) {
  const std::uint32_t h = mix(n + 1000);
  const auto word = [&](unsigned k) { return kWords[mix(n * 17 + k) % std::size(kWords)]; };
  const std::string indent(2 * (h % 4), ' ');
  switch (h % 5) {
    case 0:
      return indent + fill("const auto {} = {}.{}();", word(1), word(2), word(3));
    case 1:
      return indent +
             fill("if ({} > {}) return fail(\"{} {}\");", word(1), word(2), word(3), word(4));
    case 2:
      return indent + fill("// {} {} {} {}", word(1), word(2), word(3), word(4));
    case 3:
      return indent + fill("for (std::size_t i = 0; i < {}; ++i) {}[i] = 0;", word(1), word(2));
    default:
      return "";
  }
}

constexpr const char* kCommand =
    "cmake --build build/test -j 3 --target media_test && ctest -R media --output-on-failure";

}  // namespace

std::string_view scene_name(Scene scene) {
  switch (scene) {
    case Scene::Still:
      return "still";
    case Scene::Typing:
      return "typing";
    case Scene::Scroll:
      return "scroll";
    case Scene::Drag:
      return "drag";
  }
  return "?";
}

struct DesktopScenes::Painter {
  std::int32_t width, height;
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint32_t> wallpaper;
  std::unique_ptr<ui::Font> font = ui::load_font();

  Painter(std::uint32_t w, std::uint32_t h)
      : width(static_cast<std::int32_t>(w)),
        height(static_cast<std::int32_t>(h)),
        pixels(std::size_t{w} * h),
        wallpaper(std::size_t{w} * h) {
    // A diagonal gradient from deep blue to teal.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t t = (x + 2 * y) * 255 / (w + 2 * h);
        const std::uint32_t r = 20 + t / 6, g = 40 + t / 2, b = 90 + t / 3;
        wallpaper[std::size_t{y} * w + x] = r << 16 | g << 8 | b;
      }
  }

  ui::Canvas canvas() { return {pixels, width, height}; }

  void window(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
              std::string_view title, bool dark) {
    ui::Canvas c = canvas();
    fill_rect(c, x + 6, y + 6, w, h, 0x101820);  // shadow
    fill_rect(c, x, y, w, 30, dark ? 0x3C3C3C : 0xDADADA);
    draw_text(c, *font, title, static_cast<float>(x + 12), static_cast<float>(y + 20), 14,
              dark ? 0xF0F0F0 : 0x202020);
    for (int i = 0; i < 3; ++i)
      fill_rect(c, x + w - 26 - 22 * i, y + 9, 12, 12, i == 0 ? 0xE05050 : 0x909090);
    fill_rect(c, x, y + 30, w, h - 30, dark ? 0x1E1E1E : 0xFFFFFF);
    stroke_rect(c, x, y, w, h, 0x000000);
  }

  // The terminal with `scrolled` lines of output gone past its top and the prompt holding the
  // first `typed` characters of a command.
  void terminal(std::uint32_t scrolled, std::size_t typed) {
    constexpr std::int32_t x = 60, y = 50, w = 1040, h = 760;
    window(x, y, w, h, "usuario@equipo: ~/proyectos/kalondra", true);
    ui::Canvas c = canvas();
    constexpr std::int32_t line_height = 18;
    const std::int32_t rows = (h - 40) / line_height - 1;
    for (std::int32_t row = 0; row < rows; ++row)
      draw_text(c, *font, terminal_line(scrolled + static_cast<std::uint32_t>(row)), x + 8.0f,
                static_cast<float>(y + 30 + 16 + row * line_height), 14, 0xD0D0D0);
    const float baseline = static_cast<float>(y + 30 + 16 + rows * line_height);
    const std::string prompt = "usuario@equipo:~/proyectos/kalondra$ ";
    draw_text(c, *font, prompt, x + 8.0f, baseline, 14, 0x7FD77F);
    const std::string command(kCommand, std::min(typed, std::strlen(kCommand)));
    const float start = x + 8.0f + text_width(*font, prompt, 14);
    draw_text(c, *font, command, start, baseline, 14, 0xF0F0F0);
    const float caret = start + text_width(*font, command, 14);
    fill_rect(c, ui::to_pixels(caret) + 1, ui::to_pixels(baseline) - 13, 8, 16, 0xD0D0D0);
  }

  void editor(std::int32_t x, std::int32_t y) {
    constexpr std::int32_t w = 780, h = 840;
    window(x, y, w, h, "media/codec.cpp - Editor", false);
    ui::Canvas c = canvas();
    for (std::int32_t row = 0; row < (h - 40) / 19; ++row) {
      const float baseline = static_cast<float>(y + 30 + 17 + row * 19);
      draw_text(c, *font, fill("{}", 120 + row), x + 6.0f, baseline, 13, 0x909090);
      const std::string text = editor_line(static_cast<std::uint32_t>(row));
      draw_text(c, *font, text, x + 44.0f, baseline, 14,
                text.find("//") != std::string::npos ? 0x308030 : 0x202040);
    }
  }

  void panel() {
    ui::Canvas c = canvas();
    fill_rect(c, 0, height - 32, width, 32, 0x2B2B2B);
    float at = 12;
    for (const char* item : {"Aplicaciones", "Terminal", "Editor", "Archivos"}) {
      draw_text(c, *font, item, at, static_cast<float>(height - 11), 14, 0xE8E8E8);
      at += text_width(*font, item, 14) + 28;
    }
    draw_text(c, *font, "mié 31 dic  20:55", static_cast<float>(width - 150),
              static_cast<float>(height - 11), 14, 0xE8E8E8);
  }

  void render(Scene scene, std::uint32_t n) {
    pixels = wallpaper;
    std::uint32_t scrolled = 0;
    std::size_t typed = 24;
    std::int32_t editor_x = 1080, editor_y = 150;
    switch (scene) {
      case Scene::Still:
        break;
      case Scene::Typing:
        scrolled = n / 60;  // Enter: the command's output line, a new prompt
        typed = n % 60;
        break;
      case Scene::Scroll:
        scrolled = n;
        break;
      case Scene::Drag: {
        const std::uint32_t t = n % 160, s = t < 80 ? t : 160 - t;  // to and fro
        editor_x = 1080 - 8 * static_cast<std::int32_t>(s);
        editor_y = 150 - 1 * static_cast<std::int32_t>(s);
        break;
      }
    }
    if (scene == Scene::Drag) {
      terminal(scrolled, typed);
      editor(editor_x, editor_y);  // over the terminal while it moves left
    } else {
      editor(editor_x, editor_y);
      terminal(scrolled, typed);
    }
    panel();
  }
};

DesktopScenes::DesktopScenes(std::uint32_t width, std::uint32_t height)
    : painter_(std::make_unique<Painter>(width, height)) {}
DesktopScenes::~DesktopScenes() = default;

void DesktopScenes::render(Scene scene, std::uint32_t n, capture::RawFrame& out) {
  painter_->render(scene, n);
  const auto w = static_cast<std::uint32_t>(painter_->width);
  const auto h = static_cast<std::uint32_t>(painter_->height);
  out.width = w;
  out.height = h;
  out.stride = std::size_t{w} * 4;
  out.pixels.resize(out.stride * h);
  // 0x00RRGGBB in a little-endian word is B, G, R, 0 in memory: a BGRX pixel.
  std::memcpy(out.pixels.data(), painter_->pixels.data(), out.pixels.size());
}

}  // namespace kalondra::bench
