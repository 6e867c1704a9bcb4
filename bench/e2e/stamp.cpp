#include "stamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace kalondra::bench {

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

capture::RawFrame desktop_frame(std::uint32_t width, std::uint32_t height) {
  capture::RawFrame f{std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                      std::size_t{width} * 4, width, height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
      std::uint8_t b = 240, g = 240, r = 240;  // window background
      if (y < 40) {                            // title bar gradient
        b = static_cast<std::uint8_t>(120 + x * 100 / width);
        g = static_cast<std::uint8_t>(60 + y * 2);
        r = 30;
      } else if (x < 300) {  // side panel
        b = 70, g = 50, r = 45;
      } else if ((y / 20) % 2 == 0 && y % 20 < 12 && (x / 9) % 7 != 0) {
        const bool ink = ((x * 7 + y * 3) % 11) < 3 || (x % 9 == 2);
        b = g = r = ink ? 25 : 240;
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return f;
}

void draw_scene(const capture::RawFrame& desktop, std::uint32_t sequence, capture::RawFrame& out) {
  out.width = desktop.width;
  out.height = desktop.height;
  out.stride = desktop.stride;
  out.pixels = desktop.pixels;

  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                  std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    const std::uint32_t x1 = std::min(out.width, x0 + w), y1 = std::min(out.height, y0 + h);
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* p = out.pixels.data() + std::size_t{y} * out.stride + std::size_t{x0} * 4;
      for (std::uint32_t x = x0; x < x1; ++x, p += 4) p[0] = b, p[1] = g, p[2] = r;
    }
  };
  // A 256-pixel square crossing the screen, 12 pixels per frame.
  const std::uint32_t travel = out.width > 256 ? out.width - 256 : 1;
  const std::uint32_t sx = (sequence * 12) % travel;
  const std::uint32_t sy = out.height / 3;
  fill(sx, sy, 256, 256, 200, 120, 40);
  for (std::uint32_t bit = 0; bit < kBits; ++bit) {
    const std::uint8_t v = (sequence >> (kBits - 1 - bit)) & 1 ? 255 : 0;
    fill(bit * kBlock, 0, kBlock, kBlock, v, v, v);
  }
}

std::optional<std::uint32_t> read_stamp(const session::Picture& picture) {
  if (picture.width < kBits * kBlock || picture.height < kBlock) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < kBits; ++bit) {
    const std::size_t x = bit * kBlock + kBlock / 2, y = kBlock / 2;
    const std::uint8_t green = picture.rgb[(y * picture.width + x) * 3 + 1];
    value = (value << 1) | (green >= 128 ? 1u : 0u);
  }
  return value;
}

StampedSource::StampedSource(std::uint32_t width, std::uint32_t height, std::FILE* log)
    : desktop_(desktop_frame(width, height)), log_(log) {}

Result<std::optional<capture::RawFrame>> StampedSource::next_frame() {
  capture::RawFrame frame;
  draw_scene(desktop_, sequence_, frame);
  if (log_ != nullptr) {
    std::fprintf(log_, "%u %lld\n", sequence_, static_cast<long long>(monotonic_ns()));
    std::fflush(log_);
  }
  ++sequence_;
  return std::optional(std::move(frame));
}

capture::DisplayInfo StampedSource::info() const {
  return {.number = 1, .width = desktop_.width, .height = desktop_.height, .primary = true};
}

}  // namespace kalondra::bench
