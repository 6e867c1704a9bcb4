#pragma once
// Reads back what the encoder wrote: the marker segments of a JPEG file and a plain decode.

#include <cstdint>
#include <span>
#include <vector>

namespace kalondra::media::testing {

struct Segment {
  std::uint8_t marker;             // the byte after 0xFF
  std::vector<std::uint8_t> body;  // without the length field; empty for SOI and EOI
};

// Segments from SOI up to and including SOS, then EOI when the file ends with it (the
// entropy-coded data in between is skipped, except for any marker other than RSTn/stuffing,
// which is reported as a segment of its own).
std::vector<Segment> jpeg_segments(std::span<const std::uint8_t> jpeg);

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};
Decoded decode_jpeg(std::span<const std::uint8_t> jpeg);

}  // namespace kalondra::media::testing
