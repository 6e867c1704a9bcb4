// base64 decoding on arbitrary text: strict decoding accepts only canonical text, so whatever it
// accepts must encode back to exactly the same text, and the decoded bytes must survive a second
// round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = kalondra::base64::decode(text);
  if (!bytes) return 0;
  const auto again = kalondra::base64::encode(*bytes);
  if (again != text) std::abort();
  auto back = kalondra::base64::decode(again);
  if (!back || *back != *bytes) std::abort();
  return 0;
}
