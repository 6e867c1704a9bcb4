// The two image-control readers on arbitrary decrypted plaintext. What read_image_state accepts
// must encode back to the very same bytes and obey its limits; what read_image_request accepts
// must too, with its index inside the offered list (the list's length is taken from the input).

#include "media/image_control.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace kalondra::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> record(data, size);
  if (auto state = read_image_state(record)) {
    if (state->monitors.size() > kMaxOfferedMonitors) std::abort();
    if (!state->monitors.empty() && state->monitor >= state->monitors.size()) std::abort();
    if (encode_image_state(*state) != std::vector<std::uint8_t>(record.begin(), record.end()))
      std::abort();
  }
  const std::size_t monitors = size > 0 ? data[size - 1] % 20 : 0;
  if (auto request = read_image_request(record, monitors)) {
    if (const auto* m = std::get_if<MonitorChoice>(&*request); m && m->index >= monitors)
      std::abort();
    if (encode_image_request(*request) != std::vector<std::uint8_t>(record.begin(), record.end()))
      std::abort();
  }
  return 0;
}
