// decode_control on arbitrary bytes: it must never crash, and every access message it accepts
// must write back as JSON that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "access/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto control = kalondra::access::decode_control(std::span(data, size));
  if (!control) return 0;
  const auto json = kalondra::access::encode_control(*control);
  auto again = kalondra::access::decode_control(json);
  if (!again) std::abort();
  // Text with bad UTF-8 is written with U+FFFD, so only a second round trip is exact.
  if (kalondra::access::encode_control(*again) != json) std::abort();
  return 0;
}
