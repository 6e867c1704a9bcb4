#include "media/box_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kalondra::media {
namespace {

// The filter as the rule states it, one division per channel and pixel.
std::vector<std::uint8_t> reference_scale(const std::vector<std::uint8_t>& src, std::size_t stride,
                                          std::uint64_t w, std::uint64_t h, std::uint64_t tw,
                                          std::uint64_t th) {
  std::vector<std::uint8_t> out(tw * th * 4);
  for (std::uint64_t y = 0; y < th; ++y) {
    const std::uint64_t y0 = y * h / th;
    const std::uint64_t y1 = std::min(std::max((y + 1) * h / th, y0 + 1), h);
    for (std::uint64_t x = 0; x < tw; ++x) {
      const std::uint64_t x0 = x * w / tw;
      const std::uint64_t x1 = std::min(std::max((x + 1) * w / tw, x0 + 1), w);
      for (int c = 0; c < 3; ++c) {
        std::uint64_t sum = 0;
        for (std::uint64_t sy = y0; sy < y1; ++sy)
          for (std::uint64_t sx = x0; sx < x1; ++sx) sum += src[sy * stride + sx * 4 + c];
        out[(y * tw + x) * 4 + c] = static_cast<std::uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
      }
      out[(y * tw + x) * 4 + 3] = 255;
    }
  }
  return out;
}

TEST(ScaledSize, FollowsTheWidthLimit) {
  struct Case {
    std::uint32_t width, height, max_width;
    std::uint64_t out_width, out_height;
    bool scaled;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1920, 1080, false},  // exactly the limit: untouched
      {2560, 1440, 1920, 1920, 1080, true},
      {3840, 2160, 1920, 1920, 1080, true},
      {1366, 768, 1024, 1024, 575, true},  // 786,432 / 1366 truncated
      {7680, 1, 1920, 1920, 1, true},      // 0 raised to 1
      {70000, 1, 0, 70000, 1, false},      // 0: never scale
      {1280, 720, 1920, 1280, 720, false},
      {4294967295u, 4294967295u, 65535, 65535, 65535, true},  // no overflow in the product
  };
  for (const Case& c : cases) {
    const ScaledSize s = scaled_size(c.width, c.height, c.max_width);
    EXPECT_EQ(s.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(s.height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(s.scaled, c.scaled) << c.width << "x" << c.height;
  }
}

TEST(BoxScale, MatchesTheRuleOnRandomImages) {
  struct Case {
    std::uint32_t width, height, target_width, target_height;
    std::size_t padding;  // bytes after each row
  };
  const Case cases[] = {
      {8, 6, 6, 4, 0},    // 4:3 boxes of one and two pixels
      {7, 5, 3, 2, 12},   // uneven spans, row padding
      {5, 3, 2, 1, 4},    // one target row over all source rows
      {9, 1, 2, 1, 0},    // a single source row
      {64, 40, 1, 1, 8},  // one box holds the whole image
      {33, 17, 32, 16, 0}, {2560, 12, 1920, 9, 64},
      {9, 7, 5, 4, 0},     // odd target width: the last column has no partner
      {16, 8, 8, 4, 4},    // 2:1, boxes of 2 x 2
      {12, 9, 7, 3, 0},    // boxes 1-2 wide and 3 high
      {12, 20, 7, 4, 0},   // 5 rows high: beyond 16-bit division
      {8, 4, 8, 2, 0},     // boxes on a row's last pixel, at the very end of the buffer
      {300, 40, 1, 1, 0},  // 12,000-pixel box: beyond single precision
      {3000, 2, 2, 1, 8},  // 3,000-pixel boxes, just past it
      {2901, 1, 1, 1, 0},  // the largest box divided in single precision
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const std::size_t stride = std::size_t{c.width} * 4 + c.padding;
    std::vector<std::uint8_t> src(stride * c.height);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    const auto scaled =
        box_scale(src.data(), stride, c.width, c.height, c.target_width, c.target_height);
    const std::vector<std::uint8_t> got(
        scaled.get(), scaled.get() + std::size_t{c.target_width} * c.target_height * 4);
    EXPECT_EQ(got, reference_scale(src, stride, c.width, c.height, c.target_width, c.target_height))
        << c.width << "x" << c.height << " -> " << c.target_width << "x" << c.target_height;
  }
}

TEST(BoxScale, HalvingAveragesTwoByTwoBlocks) {
  // 4x2 → 2x1; alpha in the source is ignored and 255 in the result.
  const std::vector<std::uint8_t> src = {
      0, 10, 20, 0, 2, 10, 21, 0, 255, 0, 9, 7, 255, 0, 9, 7,
      3, 10, 20, 0, 4, 10, 22, 0, 254, 1, 9, 7, 255, 0, 9, 7,
  };
  const auto scaled = box_scale(src.data(), 16, 4, 2, 2, 1);
  const std::vector<std::uint8_t> got(scaled.get(), scaled.get() + 8);
  // (0+2+3+4)/4 = 2, 10, (20+21+20+22)/4 = 20; (255+255+254+255)/4 = 254, 1/4 = 0, 9.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 10, 20, 255, 254, 0, 9, 255}));
}

TEST(BoxDivision, TruncatesExactlyForEveryReachableSum) {
  // Around every multiple of the divisor, where a rounding error would show, up to the largest
  // sum a box can reach.
  for (std::uint64_t d = 1; d <= detail::kSmallBoxLimit; ++d) {
    const float inverse = 1.0f / static_cast<float>(d);
    for (std::uint64_t q = 0; q <= 255; ++q) {
      for (std::uint64_t n : {q * d, q * d + d - 1}) {
        if (n > 255 * d) continue;
        ASSERT_EQ(detail::small_box_divide(static_cast<std::uint32_t>(n), inverse), n / d)
            << n << " / " << d;
      }
    }
  }
  for (std::uint32_t d = 1; d <= detail::kTinyBoxLimit; ++d) {
    const std::uint16_t factor = detail::tiny_box_factor(d);
    for (std::uint32_t n = 0; n <= 255 * d; ++n)
      ASSERT_EQ(detail::tiny_box_divide(n, factor), n / d) << n << " / " << d;
  }
  for (std::uint64_t d : {2902ull, 4096ull, 30000ull, 65521ull, 65535ull, 65536ull, 1000003ull}) {
    const detail::BoxDivisor divisor(d);
    for (std::uint64_t q = 0; q <= 255; ++q) {
      for (std::uint64_t n : {q * d, q * d + d - 1}) {
        if (n > 255 * d) continue;
        ASSERT_EQ(divisor.divide(n), n / d) << n << " / " << d;
      }
    }
  }
}

}  // namespace
}  // namespace kalondra::media
