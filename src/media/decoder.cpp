#include "media/decoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "base/fill.h"
#include "media/jpeg_error.h"

namespace kalondra::media {

namespace {

// The job and its output vector belong to the caller, so that a libjpeg error unwinds nothing.
using detail::install_jpeg_error;
using detail::JpegError;

enum class Outcome { Done, LibraryError, TooLarge, OutOfMemory };

struct DecompressJob {
  const std::uint8_t* data;
  std::size_t size;
  DecodedImage* image;            // width, height, components and pixels are set here
  char message[JMSG_LENGTH_MAX];  // set on LibraryError
};

Outcome decompress(DecompressJob* job) {
  jpeg_decompress_struct cinfo;
  JpegError error;
  cinfo.err = install_jpeg_error(error);
  if (setjmp(error.jump)) {
    (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), job->message);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::LibraryError;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&cinfo, TRUE);

  job->image->width = cinfo.image_width;
  job->image->height = cinfo.image_height;
  if (cinfo.image_width > kMaxDecodedSide || cinfo.image_height > kMaxDecodedSide) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::TooLarge;
  }

  // Four-channel images have no conversion to RGB here: they come out as they are, and the
  // caller sees that they are not RGB.
  if (cinfo.jpeg_color_space != JCS_CMYK && cinfo.jpeg_color_space != JCS_YCCK)
    cinfo.out_color_space = JCS_RGB;
  // Subsampled chroma is widened by repeating each sample, which the library does together with
  // the colour conversion, instead of interpolating it first: about a tenth of the decoding time
  // of a 4:2:0 screen, and on screen content (flat areas, hard edges) no further from the source.
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  job->image->width = cinfo.output_width;
  job->image->height = cinfo.output_height;
  job->image->components = static_cast<std::uint32_t>(cinfo.output_components);
  const std::size_t row = std::size_t{cinfo.output_width} * cinfo.output_components;

  bool sized = true;
  try {
    job->image->pixels.resize(row * cinfo.output_height);
  } catch (const std::bad_alloc&) {
    sized = false;
  }
  if (!sized) {  // outside the try block: nothing left to unwind when we leave
    jpeg_destroy_decompress(&cinfo);
    return Outcome::OutOfMemory;
  }

  // Several rows per call: the library then writes straight into the image instead of going
  // through its own row buffer.
  constexpr JDIMENSION kBatch = 16;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[kBatch];
    const JDIMENSION first = cinfo.output_scanline;
    const JDIMENSION count = std::min(kBatch, cinfo.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = job->image->pixels.data() + row * (first + i);
    jpeg_read_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Outcome::Done;
}

}  // namespace

Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> jpeg,
                                 std::vector<std::uint8_t> reuse) {
  DecodedImage image;
  image.pixels = std::move(reuse);
  DecompressJob job{jpeg.data(), jpeg.size(), &image, {}};
  switch (decompress(&job)) {
    case Outcome::Done:
      return image;
    case Outcome::LibraryError:
      return fail(job.message, ErrorKind::InvalidData);
    case Outcome::TooLarge:
      return fail(fill("imagen de {}x{}: pasa del límite de {} en cada lado", image.width,
                       image.height, kMaxDecodedSide),
                  ErrorKind::InvalidData);
    case Outcome::OutOfMemory:
      break;
  }
  return fail(fill("sin memoria para una imagen de {}x{}", image.width, image.height),
              ErrorKind::Io);
}

}  // namespace kalondra::media
