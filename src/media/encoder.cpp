#include "media/encoder.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "base/fill.h"
#include "media/box_filter.h"
#include "media/jpeg_error.h"
#include "media/records.h"

namespace kalondra::media {

namespace {

constexpr std::uint64_t kMaxSide = 65535;

using detail::install_jpeg_error;
using detail::JpegError;

// Compressed bytes go straight into the record, behind the room in front and the record's
// header. The last `back` bytes of the buffer are never offered to the library, so the room
// behind the JPEG is there when it ends.
struct RecordDestination {
  jpeg_destination_mgr manager;  // first member
  std::vector<std::uint8_t>* record;
  std::size_t start;  // where the JPEG begins
  std::size_t back;   // room kept behind it
};

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<RecordDestination*>(cinfo->dest);
  dest->manager.next_output_byte = dest->record->data() + dest->start;
  dest->manager.free_in_buffer = dest->record->size() - dest->back - dest->start;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<RecordDestination*>(cinfo->dest);
  const std::size_t used = dest->record->size() - dest->back;  // all that was offered is full
  bool grown = true;
  try {
    dest->record->resize(used * 2 + dest->back);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {  // outside the try block: no unwinding state left when we jump away
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->msg_parm.i[0] = 0;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->manager.next_output_byte = dest->record->data() + used;
  dest->manager.free_in_buffer = dest->record->size() - dest->back - used;
  return TRUE;
}

// The buffer only shrinks: what was offered and not used goes, the room behind stays.
void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<RecordDestination*>(cinfo->dest);
  dest->record->resize(dest->record->size() - dest->manager.free_in_buffer);
}

struct CompressJob {
  const std::uint8_t* pixels;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;
  int quality;
  std::vector<std::uint8_t>* record;  // sized by the caller; resized to room + header + JPEG
  RecordRoom room;
  char message[JMSG_LENGTH_MAX];  // set when compression fails
  bool rgb = false;               // pixels are R,G,B (3 bytes) instead of B,G,R,X
};

bool compress_image(CompressJob* job) {
  jpeg_compress_struct cinfo;
  JpegError error;
  RecordDestination dest;
  cinfo.err = install_jpeg_error(error);
  if (setjmp(error.jump)) {
    (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), job->message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);

  dest.manager.init_destination = init_destination;
  dest.manager.empty_output_buffer = empty_output_buffer;
  dest.manager.term_destination = term_destination;
  dest.record = job->record;
  dest.start = job->room.front + kFrameHeaderSize;
  dest.back = job->room.back;
  cinfo.dest = &dest.manager;

  cinfo.image_width = job->width;
  cinfo.image_height = job->height;
  // The library converts to YCbCr, no copy on our side.
  cinfo.input_components = job->rgb ? 3 : 4;
  cinfo.in_color_space = job->rgb ? JCS_RGB : JCS_EXT_BGRA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);

  // Luma 2x2 against chroma 1x1 is 4:2:0; all 1x1 is 4:4:4.
  const int luma = job->quality < 90 ? 2 : 1;
  cinfo.comp_info[0].h_samp_factor = luma;
  cinfo.comp_info[0].v_samp_factor = luma;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }

  // JFIF 1.2, pixel ratio only (no units), 1:1. The library would write 1.01.
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.write_Adobe_marker = FALSE;
  cinfo.optimize_coding = FALSE;  // the standard Huffman tables
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;

  jpeg_start_compress(&cinfo, TRUE);
  constexpr JDIMENSION kBatch = 16;
  JSAMPROW rows[kBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION first = cinfo.next_scanline;
    JDIMENSION n = 0;
    for (; n < kBatch && first + n < cinfo.image_height; ++n)
      rows[n] = const_cast<JSAMPROW>(job->pixels + std::size_t{first + n} * job->stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<> check_frame(const capture::RawFrame& frame) {
  if (frame.width == 0 || frame.height == 0)
    return fail("fotograma de tamaño cero", ErrorKind::InvalidData);
  const std::uint64_t row_bytes = std::uint64_t{frame.width} * 4;
  if (frame.stride < row_bytes || frame.stride > SIZE_MAX / frame.height ||
      frame.pixels.size() < frame.stride * frame.height) {
    return fail(fill("fotograma incoherente: {}x{} con stride {} y {} bytes", frame.width,
                     frame.height, frame.stride, frame.pixels.size()),
                ErrorKind::InvalidData);
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_frame(const capture::RawFrame& frame, std::uint8_t quality,
                                               std::uint32_t max_width, RecordRoom room) {
  if (auto checked = check_frame(frame); !checked)
    return std::unexpected(std::move(checked.error()));

  // The target size is known before any pixel is touched, so an image the record cannot
  // describe is refused before the large buffers are allocated.
  const ScaledSize size = scaled_size(frame.width, frame.height, max_width);
  if (size.width > kMaxSide)
    return fail("pantalla más ancha de lo que admite el formato", ErrorKind::InvalidData);
  if (size.height > kMaxSide)
    return fail("pantalla más alta de lo que admite el formato", ErrorKind::InvalidData);
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);

  // Rows go to the compressor by pointer, so the source's row gaps are skipped without a
  // packed copy; a scaled image is packed by construction.
  std::unique_ptr<std::uint8_t[]> scaled;
  const std::uint8_t* pixels = frame.pixels.data();
  std::size_t stride = frame.stride;
  if (size.scaled) {
    scaled = box_scale(frame.pixels.data(), frame.stride, frame.width, frame.height, width, height);
    pixels = scaled.get();
    stride = std::size_t{width} * 4;
  }

  // A first guess of the compressed size (about two bits per pixel); grown when it is short.
  std::vector<std::uint8_t> record(room.front + kFrameHeaderSize + std::size_t{width} * height / 4 +
                                   4096 + room.back);
  CompressJob job{pixels, stride, width, height, quality, &record, room, {}};
  if (!compress_image(&job))
    return std::unexpected(Error(job.message).context("comprimiendo a JPEG"));

  std::uint8_t* header = record.data() + room.front;
  header[0] = static_cast<std::uint8_t>(RecordKind::Frame);
  header[1] = static_cast<std::uint8_t>(width >> 8);
  header[2] = static_cast<std::uint8_t>(width);
  header[3] = static_cast<std::uint8_t>(height >> 8);
  header[4] = static_cast<std::uint8_t>(height);
  return record;
}

Result<std::vector<std::uint8_t>> encode_picture_jpeg(const Picture& picture,
                                                      std::uint8_t quality) {
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxSide ||
      picture.height > kMaxSide ||
      picture.rgb.size() < std::size_t{picture.width} * picture.height * 3) {
    return fail(fill("imagen incoherente: {}x{} con {} bytes", picture.width, picture.height,
                     picture.rgb.size()),
                ErrorKind::InvalidData);
  }
  std::vector<std::uint8_t> jpeg(kFrameHeaderSize +
                                 std::size_t{picture.width} * picture.height / 4 + 4096);
  CompressJob job{picture.rgb.data(),
                  std::size_t{picture.width} * 3,
                  picture.width,
                  picture.height,
                  quality,
                  &jpeg,
                  {},
                  {},
                  true};
  if (!compress_image(&job))
    return std::unexpected(Error(job.message).context("comprimiendo a JPEG"));
  jpeg.erase(jpeg.begin(), jpeg.begin() + kFrameHeaderSize);  // no record around it
  return jpeg;
}

}  // namespace kalondra::media
