#pragma once
// The libjpeg boundary shared by the encoder and the decoder. libjpeg reports fatal errors by
// calling error_exit, which must not return: ours longjmps back to the setjmp of the function that
// called the library, so nothing between the two may own resources with destructors. Warnings are
// not printed.

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace kalondra::media::detail {

struct JpegError {
  jpeg_error_mgr manager;  // first member: libjpeg hands us a pointer to it
  std::jmp_buf jump;
};

[[noreturn]] inline void on_jpeg_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

inline void on_jpeg_output_message(j_common_ptr) {}

// Fills `error` with libjpeg's defaults and our two handlers; the pointer for `cinfo.err`.
inline jpeg_error_mgr* install_jpeg_error(JpegError& error) {
  jpeg_error_mgr* manager = jpeg_std_error(&error.manager);
  manager->error_exit = on_jpeg_error_exit;
  manager->output_message = on_jpeg_output_message;
  return manager;
}

}  // namespace kalondra::media::detail
