#include "ui/font.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/utf8.h"

namespace kalondra::ui {
namespace {

struct Board {
  std::int32_t width, height;
  std::vector<std::uint32_t> pixels;
  Board(std::int32_t w, std::int32_t h, std::uint32_t fill = 0)
      : width(w), height(h), pixels(std::size_t(w) * h, fill) {}
  Canvas canvas() { return {pixels, width, height}; }
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return pixels[std::size_t(y * width + x)];
  }
};

class FontTest : public ::testing::Test {
 protected:
  std::unique_ptr<Font> font_ = load_font();
};

TEST_F(FontTest, TheEmbeddedFileIsTheWholeTypeface) {
  EXPECT_EQ(embedded_font().size(), 757076u);
  ASSERT_NE(font_, nullptr);
  std::vector<std::uint8_t> garbage(1000, 0x5A);
  EXPECT_EQ(Font::parse(garbage), nullptr);
}

TEST_F(FontTest, GlyphsAreCachedPerWholePixelSize) {
  const Glyph& first = font_->glyph(U'K', 16.2f);
  const Glyph& again = font_->glyph(U'K', 16.8f);
  EXPECT_EQ(&first, &again);  // the glyph made at 16.2 serves 16.8 too
  EXPECT_EQ(font_->cached_glyphs(), 1u);
  EXPECT_GT(first.width, 0u);
  EXPECT_GT(first.advance, 0.0f);
  EXPECT_NE(&font_->glyph(U'K', 17.0f), &first);

  // A fresh font asked for 16.8 first makes a glyph whose advance differs.
  auto other = load_font();
  EXPECT_NE(other->glyph(U'K', 16.8f).advance, first.advance);

  for (float size : {0.0f, -3.0f}) {
    const Glyph& none = font_->glyph(U'K', size);
    EXPECT_EQ(none.width, 0u);
    EXPECT_EQ(none.advance, 0.0f);
  }
}

TEST_F(FontTest, MissingCharactersGetTheFontsBox) {
  const Glyph& a = font_->glyph(U'\U0010FFFD', 20);
  const Glyph& b = font_->glyph(U'\U000E0100', 20);
  EXPECT_GT(a.width, 0u);
  EXPECT_EQ(a.coverage, b.coverage);
  EXPECT_EQ(a.advance, b.advance);
  EXPECT_NE(font_->glyph(U'W', 20).coverage, a.coverage);
}

TEST_F(FontTest, TextBlendsItsCoverageIntoTheCanvas) {
  // White on black: every pixel is the glyph's coverage in each channel, so coverage 128 gives
  // 0x808080 and 255 gives white exactly.
  Board board(40, 40);
  Canvas canvas = board.canvas();
  const float x = 5.6f, baseline = 30.3f, size = 24.0f;
  draw_text(canvas, *font_, "g", x, baseline, size, 0xFFFFFF);
  const Glyph& g = font_->glyph(U'g', size);
  const std::int64_t c0 = static_cast<std::int64_t>(x + static_cast<float>(g.xmin));
  const std::int64_t r0 =
      static_cast<std::int64_t>(baseline - static_cast<float>(g.ymin + g.height));
  bool partial = false, full = false;
  for (std::uint32_t i = 0; i < g.height; ++i) {
    for (std::uint32_t j = 0; j < g.width; ++j) {
      const std::uint32_t a = g.coverage[std::size_t(i) * g.width + j];
      EXPECT_EQ(board.at(c0 + j, r0 + i), a << 16 | a << 8 | a);
      partial |= a > 0 && a < 255;
      full |= a == 255;
    }
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(full);
  EXPECT_LT(g.ymin, 0);  // the descender reaches below the baseline

  // Over another colour each channel blends on its own, with integer division.
  Board tinted(40, 40, 0x204060);
  Canvas tinted_canvas = tinted.canvas();
  draw_text(tinted_canvas, *font_, "g", x, baseline, size, 0xC2591B);
  for (std::uint32_t i = 0; i < g.height; ++i) {
    for (std::uint32_t j = 0; j < g.width; ++j) {
      const std::uint32_t a = g.coverage[std::size_t(i) * g.width + j];
      auto mix = [a](std::uint32_t c, std::uint32_t o) { return (a * c + (255 - a) * o) / 255; };
      const std::uint32_t want =
          a == 0 ? 0x204060u : mix(0xC2, 0x20) << 16 | mix(0x59, 0x40) << 8 | mix(0x1B, 0x60);
      EXPECT_EQ(tinted.at(c0 + j, r0 + i), want);
    }
  }
}

TEST_F(FontTest, TextIsCutAtTheCanvasEdges) {
  Board board(30, 12);
  Canvas canvas = board.canvas();
  // Runs off the right, the top and the bottom; nothing is written outside the buffer (the
  // sanitizers watch) and the visible part is drawn.
  draw_text(canvas, *font_, "Kalondra Kalondra", 20.0f, 14.0f, 22.0f, 0xFFFFFF);
  draw_text(canvas, *font_, "Wg", -9.5f, 2.0f, 22.0f, 0xFFFFFF);
  std::size_t lit = 0;
  for (auto p : board.pixels) lit += p != 0;
  EXPECT_GT(lit, 0u);
  const std::vector<std::uint32_t> before = board.pixels;
  draw_text(canvas, *font_, "", 0, 10, 22, 0x123456);  // an empty text draws nothing
  EXPECT_EQ(board.pixels, before);
}

TEST_F(FontTest, TextWidthMovesLikeThePen) {
  const float size = 29.0f;
  float sum = 0;
  for (char32_t c : decode_utf8("Contraseña")) sum += font_->glyph(c, size).advance;
  EXPECT_EQ(text_width(*font_, "Contraseña", size), sum);
  EXPECT_EQ(text_width(*font_, "", size), 0.0f);

  // A text drawn at centre - width / 2 is centred: its ink is as far from the centre on both
  // sides, give or take the glyphs' side bearings and a pixel.
  Board board(200, 40);
  Canvas canvas = board.canvas();
  const float centre = 100.0f, width = text_width(*font_, "HOH", size);
  draw_text(canvas, *font_, "HOH", centre - width / 2, 32.0f, size, 0xFFFFFF);
  std::int32_t left = 200, right = -1;
  for (std::int32_t y = 0; y < 40; ++y)
    for (std::int32_t x = 0; x < 200; ++x)
      if (board.at(x, y) != 0) left = std::min(left, x), right = std::max(right, x);
  EXPECT_NEAR((left + right) / 2.0, centre, 2.0);
}

}  // namespace
}  // namespace kalondra::ui
