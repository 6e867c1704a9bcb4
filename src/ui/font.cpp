#include "ui/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace kalondra::ui {

struct Font::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

namespace {

// The cache key's size: truncated toward zero, negative and not-a-number sizes give 0, sizes
// beyond the range give the largest value.
std::uint32_t size_key(float size) {
  if (std::isnan(size) || size <= 0) return 0;
  if (size >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(size);
}

std::uint64_t cache_key(char32_t character, float size) {
  return (std::uint64_t{character} << 32) | size_key(size);
}

}  // namespace

Font::Font(std::unique_ptr<Face> face) : face_(std::move(face)) {}
Font::~Font() = default;

std::unique_ptr<Font> Font::parse(std::span<const std::uint8_t> file) {
  auto face = std::make_unique<Face>();
  if (FT_Init_FreeType(&face->library) != 0) return nullptr;
  if (FT_New_Memory_Face(face->library, file.data(), static_cast<FT_Long>(file.size()), 0,
                         &face->face) != 0)
    return nullptr;
  return std::unique_ptr<Font>(new Font(std::move(face)));
}

const Glyph& Font::glyph(char32_t character, float size) {
  if (!(size > 0)) return empty_;
  const std::uint64_t key = cache_key(character, size);
  if (auto found = cache_.find(key); found != cache_.end()) return found->second;
  return cache_.emplace(key, rasterize(character, size)).first->second;
}

Glyph Font::rasterize(char32_t character, float size) {
  Glyph g;
  FT_Face face = face_->face;
  // The exact size in 26.6 fixed point; at 72 dots per inch a point is a pixel.
  const double fixed = std::min<double>(static_cast<double>(size) * 64.0, 1 << 30);
  if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::max(1.0, fixed)), 72, 72) != 0)
    return g;
  // A character the font lacks maps to glyph 0, the missing-character box.
  const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(character));
  // Unhinted outlines and their exact advance: text is laid out in fractional pixels.
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING) != 0) return g;
  g.advance = static_cast<float>(static_cast<double>(face->glyph->linearHoriAdvance) / 65536.0);
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.num_grays != 256) return g;
  g.width = bitmap.width;
  g.height = bitmap.rows;
  g.xmin = face->glyph->bitmap_left;
  g.ymin = face->glyph->bitmap_top - static_cast<std::int32_t>(bitmap.rows);
  g.coverage.resize(std::size_t{g.width} * g.height);
  for (std::uint32_t row = 0; row < g.height; ++row) {
    const unsigned char* source = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    std::copy(source, source + g.width, g.coverage.begin() + std::ptrdiff_t{row} * g.width);
  }
  return g;
}

std::unique_ptr<Font> load_font() {
  auto font = Font::parse(embedded_font());
  if (!font) {
    std::fputs("la tipografía incrustada debe ser válida\n", stderr);
    std::abort();
  }
  return font;
}

void draw_text(Canvas& canvas, Font& font, std::string_view text, float x, float baseline,
               float size, Colour colour) {
  const std::uint32_t cr = (colour >> 16) & 0xFF, cg = (colour >> 8) & 0xFF, cb = colour & 0xFF;
  for (char32_t character : decode_utf8(text)) {
    const Glyph& g = font.glyph(character, size);
    const std::int64_t c0 = to_pixels(x + static_cast<float>(g.xmin));
    const std::int64_t r0 =
        to_pixels(baseline - static_cast<float>(g.ymin + static_cast<std::int32_t>(g.height)));
    for (std::uint32_t i = 0; i < g.height; ++i) {
      const std::int64_t row = r0 + i;
      if (row < 0 || row >= canvas.height) continue;
      std::uint32_t* line = canvas.pixels.data() + row * canvas.width;
      const std::uint8_t* cover = g.coverage.data() + std::size_t{i} * g.width;
      for (std::uint32_t j = 0; j < g.width; ++j) {
        const std::int64_t column = c0 + j;
        if (column < 0 || column >= canvas.width) continue;
        const std::uint32_t a = cover[j];
        if (a == 0) continue;
        std::uint32_t& pixel = line[column];
        if (a == 255) {
          pixel = colour & 0xFFFFFF;
          continue;
        }
        const std::uint32_t old = pixel;
        auto blend = [a](std::uint32_t c, std::uint32_t o) {
          return (a * c + (255 - a) * o) / 255;
        };
        pixel = blend(cr, (old >> 16) & 0xFF) << 16 | blend(cg, (old >> 8) & 0xFF) << 8 |
                blend(cb, old & 0xFF);
      }
    }
    x += g.advance;
  }
}

float text_width(Font& font, std::string_view text, float size) {
  float width = 0;
  for (char32_t character : decode_utf8(text)) width += font.glyph(character, size).advance;
  return width;
}

}  // namespace kalondra::ui
