#pragma once
// libvpx's own text for the last failure of a codec context, with its detail when it has one.
// Private to the VP9 encoder and decoder.

#include <vpx/vpx_codec.h>

#include <string>

#include "base/fill.h"

namespace kalondra::media::detail {

inline std::string vpx_text(vpx_codec_ctx_t* codec) {
  std::string text = vpx_codec_error(codec);
  if (const char* detail = vpx_codec_error_detail(codec); detail && *detail)
    text += fill(" ({})", detail);
  return text;
}

}  // namespace kalondra::media::detail
