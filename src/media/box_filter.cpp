#include "media/box_filter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KALONDRA_BOX_SSE2 1
#endif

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

#ifdef KALONDRA_BOX_SSE2
// Writes the box mean of the four lane sums: the operations of small_box_divide, four lanes at
// once; alpha becomes 255.
inline void store_average(__m128i sum, float inverse, std::uint8_t* dst) {
  const __m128 scaled =
      _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(0.5f)), _mm_set1_ps(inverse));
  __m128i q = _mm_cvttps_epi32(scaled);  // every lane <= 255
  q = _mm_packs_epi32(q, q);
  q = _mm_packus_epi16(q, q);
  const auto pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(q)) | 0xFF000000u;
  std::memcpy(dst, &pixel, 4);  // blue, green, red, 255 in memory order
}
#else
inline void store_average(std::uint32_t b, std::uint32_t g, std::uint32_t r, float inverse,
                          std::uint8_t* dst) {
  dst[0] = static_cast<std::uint8_t>(detail::small_box_divide(b, inverse));
  dst[1] = static_cast<std::uint8_t>(detail::small_box_divide(g, inverse));
  dst[2] = static_cast<std::uint8_t>(detail::small_box_divide(r, inverse));
  dst[3] = 255;
}
#endif

#ifdef KALONDRA_BOX_SSE2
// The four bytes of one pixel as four 32-bit lanes.
inline __m128i widen(const std::uint8_t* pixel) {
  std::int32_t v;
  std::memcpy(&v, pixel, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
}
#endif

// One target row of small boxes one source row high, read straight from that row.
std::uint8_t* average_source_row(const std::uint8_t* src, const Span* columns,
                                 const float* inverses, std::size_t count, std::uint8_t* dst) {
  for (std::size_t x = 0; x < count; ++x, dst += 4) {
    const std::uint8_t* box = src + std::size_t{columns[x].start} * 4;
#ifdef KALONDRA_BOX_SSE2
    __m128i sum = widen(box);
    for (std::uint32_t k = 1; k < columns[x].count; ++k)
      sum = _mm_add_epi32(sum, widen(box + 4 * k));
    store_average(sum, inverses[x], dst);
#else
    std::uint32_t b = 0, g = 0, r = 0;
    for (std::uint32_t k = 0; k < columns[x].count; ++k) {
      b += box[4 * k];
      g += box[4 * k + 1];
      r += box[4 * k + 2];
    }
    store_average(b, g, r, inverses[x], dst);
#endif
  }
  return dst;
}

// One target row of small boxes from the column sums of its source rows.
std::uint8_t* average_sums(const std::uint32_t* sums, const Span* columns, const float* inverses,
                           std::size_t count, std::uint8_t* dst) {
  for (std::size_t x = 0; x < count; ++x, dst += 4) {
    const std::uint32_t* box = sums + std::size_t{columns[x].start} * 4;
#ifdef KALONDRA_BOX_SSE2
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(box));
    for (std::uint32_t k = 1; k < columns[x].count; ++k)
      sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(box + 4 * k)));
    store_average(sum, inverses[x], dst);
#else
    std::uint32_t b = 0, g = 0, r = 0;
    for (std::uint32_t k = 0; k < columns[x].count; ++k) {
      b += box[4 * k];
      g += box[4 * k + 1];
      r += box[4 * k + 2];
    }
    store_average(b, g, r, inverses[x], dst);
#endif
  }
  return dst;
}

// One target row of boxes too large for single precision (absurd scale factors only).
std::uint8_t* average_row_large(const std::uint32_t* line, const Span* columns,
                                const detail::BoxDivisor* divisors, std::size_t count,
                                std::uint8_t* dst) {
  for (std::size_t x = 0; x < count; ++x, dst += 4) {
    const std::uint32_t* box = line + std::size_t{columns[x].start} * 4;
    std::uint64_t b = 0, g = 0, r = 0;
    for (std::uint32_t k = 0; k < columns[x].count; ++k, box += 4) {
      b += box[0];
      g += box[1];
      r += box[2];
    }
    dst[0] = static_cast<std::uint8_t>(divisors[x].divide(b));
    dst[1] = static_cast<std::uint8_t>(divisors[x].divide(g));
    dst[2] = static_cast<std::uint8_t>(divisors[x].divide(r));
    dst[3] = 255;
  }
  return dst;
}

#ifdef KALONDRA_BOX_SSE2
// Boxes at most two source columns wide and of at most kTinyBoxLimit pixels: two target pixels
// per step in 16-bit lanes, read straight from the source rows. Per pair of target columns
// x, x + 1 the tables hold where each box starts, which lanes take the second source column
// (`second`) and the divisor of each lane (`factors`).
struct TinyPair {
  std::uint32_t first[2];
  alignas(16) std::uint16_t second[8];
};

// The two pixels at `pixel` as eight 16-bit lanes.
inline __m128i widen_two(const std::uint8_t* pixel) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel)),
                           _mm_setzero_si128());
}

// Every box of a pair reads its first pixel and the one after it, so the caller keeps a box
// that starts on a row's last pixel out of `pair_count`.
std::uint8_t* average_tiny_row(const std::uint8_t* src, std::size_t stride, std::uint32_t rows,
                               const TinyPair* pairs, const std::uint16_t* factors,
                               std::size_t pair_count, std::uint8_t* dst) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (std::size_t p = 0; p < pair_count; ++p, dst += 8) {
    const std::uint8_t* a = src + std::size_t{pairs[p].first[0]} * 4;
    const std::uint8_t* b = src + std::size_t{pairs[p].first[1]} * 4;
    // Ask for the rows' bytes a few pairs ahead (prefetches never fault past the end).
    _mm_prefetch(reinterpret_cast<const char*>(b) + 512, _MM_HINT_T0);
    if (rows > 1) _mm_prefetch(reinterpret_cast<const char*>(b + stride) + 512, _MM_HINT_T0);
    __m128i at_a = widen_two(a);  // first and second column of box x
    __m128i at_b = widen_two(b);  // the same for box x + 1
    for (std::uint32_t r = 1; r < rows; ++r) {
      a += stride;
      b += stride;
      at_a = _mm_add_epi16(at_a, widen_two(a));
      at_b = _mm_add_epi16(at_b, widen_two(b));
    }
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[p].second));
    const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(at_a, at_b),
                                      _mm_and_si128(_mm_unpackhi_epi64(at_a, at_b), mask));
    const __m128i factor = _mm_loadu_si128(reinterpret_cast<const __m128i*>(factors + 8 * p));
    const __m128i q = _mm_mulhi_epu16(_mm_slli_epi16(sum, 1), factor);  // tiny_box_divide
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_or_si128(_mm_packus_epi16(q, q), alpha));
  }
  return dst;
}
#endif

// Divisors per target column for one row-span length.
struct Divisors {
  std::uint32_t rows;
  std::vector<std::uint16_t> tiny;        // tiny boxes: 4 lanes per target column
  std::vector<float> inverses;            // small boxes
  std::vector<detail::BoxDivisor> large;  // otherwise
};

}  // namespace

ScaledSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  if (max_width == 0 || width <= max_width) return {width, height, false};
  const std::uint64_t h = std::uint64_t{height} * max_width / width;
  return {max_width, std::max<std::uint64_t>(h, 1), true};
}

struct BoxScaler::Plan {
  std::uint32_t width = 0;
  std::vector<Span> columns;
  std::vector<Span> rows;
  bool small_boxes = false;
  bool tiny_boxes = false;
  // Column sums of a target row's source rows, all four bytes of every pixel (alpha is summed
  // along only to keep the loops uniform). A lane holds at most 255 * rows, far below 2^32 for
  // any image that fits in memory.
  std::vector<std::uint32_t> sums;
  // Spans take one or two lengths (the ratio rounded down or up): one or two tables.
  std::vector<Divisors> tables;
#ifdef KALONDRA_BOX_SSE2
  std::vector<TinyPair> pairs;
#endif
};

BoxScaler::BoxScaler(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                     std::uint32_t target_height)
    : plan_(std::make_unique<Plan>()), target_width_(target_width), target_height_(target_height) {
  Plan& plan = *plan_;
  plan.width = width;
  plan.columns = box_spans(width, target_width);
  plan.rows = box_spans(height, target_height);

  std::uint64_t widest = 0, tallest = 0;
  for (const Span& c : plan.columns) widest = std::max<std::uint64_t>(widest, c.count);
  for (const Span& r : plan.rows) tallest = std::max<std::uint64_t>(tallest, r.count);
  plan.small_boxes = widest * tallest <= detail::kSmallBoxLimit;
#ifdef KALONDRA_BOX_SSE2
  plan.tiny_boxes = widest <= 2 && widest * tallest <= detail::kTinyBoxLimit;
#endif
  plan.sums.resize(plan.tiny_boxes ? 0 : std::size_t{width} * 4);

#ifdef KALONDRA_BOX_SSE2
  if (plan.tiny_boxes) {
    std::vector<TinyPair>& pairs = plan.pairs;
    pairs.resize(plan.columns.size() / 2);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      for (std::size_t i = 0; i < 2; ++i) {
        const Span& column = plan.columns[2 * p + i];
        pairs[p].first[i] = column.start;
        for (std::size_t lane = 0; lane < 4; ++lane)
          pairs[p].second[4 * i + lane] = column.count == 2 ? 0xFFFF : 0;
      }
    }
    // A box on the last pixel of a row would read past it (past the image on the last row).
    if (!pairs.empty() && pairs.back().first[1] + 1 >= width) pairs.pop_back();
  }
#endif

  for (const Span& row : plan.rows) {
    if (std::any_of(plan.tables.begin(), plan.tables.end(),
                    [&](const Divisors& t) { return t.rows == row.count; })) {
      continue;
    }
    Divisors built{row.count, {}, {}, {}};
    for (const Span& column : plan.columns) {
      const std::uint64_t box = std::uint64_t{row.count} * column.count;
      if (plan.tiny_boxes)
        built.tiny.insert(built.tiny.end(), 4,
                          detail::tiny_box_factor(static_cast<std::uint32_t>(box)));
      else if (plan.small_boxes)
        built.inverses.push_back(1.0f / static_cast<float>(box));
      else
        built.large.emplace_back(box);
    }
    plan.tables.push_back(std::move(built));
  }
}

BoxScaler::~BoxScaler() = default;
BoxScaler::BoxScaler(BoxScaler&&) noexcept = default;
BoxScaler& BoxScaler::operator=(BoxScaler&&) noexcept = default;

void BoxScaler::scale(const std::uint8_t* pixels, std::size_t stride, std::uint8_t* out) {
  Plan& plan = *plan_;
  const std::vector<Span>& columns = plan.columns;
  const std::size_t row_values = std::size_t{plan.width} * 4;
  std::uint8_t* dst = out;
  for (const Span& row : plan.rows) {
    const auto table = std::find_if(plan.tables.begin(), plan.tables.end(),
                                    [&](const Divisors& t) { return t.rows == row.count; });
    const std::uint8_t* src = pixels + std::size_t{row.start} * stride;
#ifdef KALONDRA_BOX_SSE2
    if (plan.tiny_boxes) {
      dst = average_tiny_row(src, stride, row.count, plan.pairs.data(), table->tiny.data(),
                             plan.pairs.size(), dst);
      for (std::size_t x = 2 * plan.pairs.size(); x < columns.size(); ++x, dst += 4) {
        const Span& column = columns[x];
        const std::uint16_t factor = table->tiny[4 * x];
        for (std::size_t c = 0; c < 3; ++c) {
          std::uint32_t sum = 0;
          for (std::uint32_t r = 0; r < row.count; ++r)
            for (std::uint32_t k = 0; k < column.count; ++k)
              sum += src[r * stride + (std::size_t{column.start} + k) * 4 + c];
          dst[c] = static_cast<std::uint8_t>(detail::tiny_box_divide(sum, factor));
        }
        dst[3] = 255;
      }
      continue;
    }
#endif
    if (plan.small_boxes && row.count == 1) {
      dst = average_source_row(src, columns.data(), table->inverses.data(), columns.size(), dst);
      continue;
    }
    std::uint32_t* acc = plan.sums.data();
    for (std::size_t i = 0; i < row_values; ++i) acc[i] = src[i];
    for (std::uint32_t k = 1; k < row.count; ++k) {
      src += stride;
      for (std::size_t i = 0; i < row_values; ++i) acc[i] += src[i];
    }
    if (plan.small_boxes)
      dst = average_sums(acc, columns.data(), table->inverses.data(), columns.size(), dst);
    else
      dst = average_row_large(acc, columns.data(), table->large.data(), columns.size(), dst);
  }
}

std::unique_ptr<std::uint8_t[]> box_scale(const std::uint8_t* pixels, std::size_t stride,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t target_width, std::uint32_t target_height) {
  auto out =
      std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{target_width} * target_height * 4);
  BoxScaler(width, height, target_width, target_height).scale(pixels, stride, out.get());
  return out;
}

const capture::RawFrame& BoxFitter::fit(const capture::RawFrame& frame) {
  const ScaledSize size = scaled_size(frame.width, frame.height, max_width_);
  if (!size.scaled) return frame;
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  if (!scaler_ || source_width_ != frame.width || source_height_ != frame.height) {
    scaler_.emplace(frame.width, frame.height, width, height);
    source_width_ = frame.width;
    source_height_ = frame.height;
  }
  fitted_.width = width;
  fitted_.height = height;
  fitted_.stride = std::size_t{width} * 4;
  fitted_.pixels.resize(fitted_.stride * height);
  scaler_->scale(frame.pixels.data(), frame.stride, fitted_.pixels.data());
  return fitted_;
}

}  // namespace kalondra::media
