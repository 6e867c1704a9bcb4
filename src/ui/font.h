#pragma once
// The program's one typeface, embedded whole, with a cache of rasterized glyphs, and text drawn
// with anti-aliasing onto a canvas. A font is used from one thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/canvas.h"

namespace kalondra::ui {

struct Glyph {
  std::int32_t xmin = 0;  // pen position to the bitmap's left edge
  std::int32_t ymin = 0;  // baseline up to the bitmap's bottom edge (negative below)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float advance = 0;                   // how far the pen moves after this character
  std::vector<std::uint8_t> coverage;  // width * height values, rows from the top
};

class Font {
 public:
  // Parses a TrueType file; nothing when the bytes are not a font. The bytes must outlive it.
  static std::unique_ptr<Font> parse(std::span<const std::uint8_t> file);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // From the cache, keyed by the character and the size truncated to whole pixels: sizes 13.2
  // and 13.9 share the glyph made at whichever was asked first. A size of 0 or less gives an
  // empty glyph; a character the font lacks gets its missing-character box.
  const Glyph& glyph(char32_t character, float size);

  std::size_t cached_glyphs() const { return cache_.size(); }

 private:
  struct Face;
  explicit Font(std::unique_ptr<Face> face);
  Glyph rasterize(char32_t character, float size);

  std::unique_ptr<Face> face_;
  std::unordered_map<std::uint64_t, Glyph> cache_;
  Glyph empty_;
};

// The embedded DejaVu Sans; stops the program with "la tipografía incrustada debe ser válida"
// if it cannot be parsed, which only a broken build can cause.
std::unique_ptr<Font> load_font();

// The embedded file's bytes.
std::span<const std::uint8_t> embedded_font();

// Draws UTF-8 `text` with its first pen position at x and its baseline at `baseline`. Glyph
// pixels blend with coverage a as (a * colour + (255 - a) * old) / 255 per channel; the pen
// moves by each glyph's advance, without kerning or rounding. Bytes that are not UTF-8 are drawn
// as U+FFFD.
void draw_text(Canvas& canvas, Font& font, std::string_view text, float x, float baseline,
               float size, Colour colour);

// The sum of the advances, exactly as draw_text moves the pen.
float text_width(Font& font, std::string_view text, float size);

}  // namespace kalondra::ui
