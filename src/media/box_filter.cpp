#include "media/box_filter.h"

#include <algorithm>

namespace kalondra::media {

namespace {

// Source columns (or rows) [start, start + count) that make up one target column (or row).
struct Span {
  std::uint32_t start;
  std::uint32_t count;
};

std::vector<Span> box_spans(std::uint64_t source, std::uint64_t target) {
  std::vector<Span> spans(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    const std::uint64_t first = i * source / target;
    const std::uint64_t end = std::min(std::max((i + 1) * source / target, first + 1), source);
    spans[i] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)};
  }
  return spans;
}

}  // namespace

ScaledSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  if (max_width == 0 || width <= max_width) return {width, height, false};
  const std::uint64_t h = std::uint64_t{height} * max_width / width;
  return {max_width, std::max<std::uint64_t>(h, 1), true};
}

std::vector<std::uint8_t> box_scale(const std::uint8_t* pixels, std::size_t stride,
                                    std::uint32_t width, std::uint32_t height,
                                    std::uint32_t target_width, std::uint32_t target_height) {
  const std::vector<Span> columns = box_spans(width, target_width);
  const std::vector<Span> rows = box_spans(height, target_height);
  const std::size_t row_values = std::size_t{width} * 4;

  std::vector<std::uint8_t> out(std::size_t{target_width} * target_height * 4);
  // Column sums of the current target row's source rows, all four bytes of every pixel (the
  // alpha lane is summed along only so that the loop stays uniform for the vectoriser). A
  // lane holds at most 255 * rows per box, far below 2^32 for any image that fits in memory.
  std::vector<std::uint32_t> sums(row_values);
  std::vector<detail::BoxDivisor> divisors;
  divisors.reserve(target_width);
  std::uint32_t divisors_rows = 0;

  std::uint8_t* dst = out.data();
  for (const Span& row : rows) {
    const std::uint8_t* src = pixels + std::size_t{row.start} * stride;
    std::uint32_t* acc = sums.data();
    for (std::size_t i = 0; i < row_values; ++i) acc[i] = src[i];
    for (std::uint32_t k = 1; k < row.count; ++k) {
      src += stride;
      for (std::size_t i = 0; i < row_values; ++i) acc[i] += src[i];
    }

    // Row spans take one or two lengths, so the divisors are rebuilt rarely.
    if (row.count != divisors_rows) {
      divisors.clear();
      for (const Span& column : columns)
        divisors.emplace_back(std::uint64_t{row.count} * column.count);
      divisors_rows = row.count;
    }

    for (std::size_t x = 0; x < columns.size(); ++x) {
      const std::uint32_t* box = acc + std::size_t{columns[x].start} * 4;
      std::uint64_t b = 0, g = 0, r = 0;
      for (std::uint32_t k = 0; k < columns[x].count; ++k, box += 4) {
        b += box[0];
        g += box[1];
        r += box[2];
      }
      const detail::BoxDivisor& d = divisors[x];
      dst[0] = static_cast<std::uint8_t>(d.divide(b));
      dst[1] = static_cast<std::uint8_t>(d.divide(g));
      dst[2] = static_cast<std::uint8_t>(d.divide(r));
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

}  // namespace kalondra::media
