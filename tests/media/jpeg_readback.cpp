#include "media/jpeg_readback.h"

#include <cstdio>

#include <jpeglib.h>

namespace kalondra::media::testing {

std::vector<Segment> jpeg_segments(std::span<const std::uint8_t> jpeg) {
  std::vector<Segment> segments;
  std::size_t pos = 0;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return segments;
  segments.push_back({0xD8, {}});
  pos = 2;
  bool in_scan = false;
  while (pos + 1 < jpeg.size()) {
    if (in_scan) {
      if (jpeg[pos] == 0xFF && jpeg[pos + 1] != 0x00 &&
          !(jpeg[pos + 1] >= 0xD0 && jpeg[pos + 1] <= 0xD7)) {
        in_scan = false;  // a marker ends the entropy-coded data
      } else {
        if (jpeg[pos] == 0xFF && jpeg[pos + 1] >= 0xD0 && jpeg[pos + 1] <= 0xD7)
          segments.push_back({jpeg[pos + 1], {}});
        ++pos;
        continue;
      }
    }
    if (jpeg[pos] != 0xFF) return segments;  // garbage: the caller sees a short list
    const std::uint8_t marker = jpeg[pos + 1];
    if (marker == 0xD9) {
      segments.push_back({marker, {}});
      pos += 2;
      break;
    }
    if (pos + 3 >= jpeg.size()) return segments;
    const std::size_t length = std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (length < 2 || pos + 2 + length > jpeg.size()) return segments;
    segments.push_back({marker,
                        {jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                         jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length)}});
    pos += 2 + length;
    if (marker == 0xDA) in_scan = true;
  }
  if (pos != jpeg.size()) segments.push_back({0x00, {}});  // bytes after EOI
  return segments;
}

Decoded decode_jpeg(std::span<const std::uint8_t> jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);  // a broken file ends the test program, loudly
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Must follow jpeg_read_header, which sets the defaults, and precede jpeg_start_decompress,
  // which fixes the output size.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Decoded out;
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace kalondra::media::testing
