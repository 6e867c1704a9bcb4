// parse_record on arbitrary decrypted plaintext: frame and control records are read, anything
// else refused; what is accepted must describe the input exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "media/records.h"

using namespace kalondra::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> record(data, size);
  auto parsed = parse_record(record);
  if (!parsed) return 0;
  if (const auto* control = std::get_if<ControlRecord>(&*parsed)) {
    if (make_control_record(control->payload) != std::vector(record.begin(), record.end())) {
      std::abort();
    }
  } else {
    const auto& frame = std::get<FrameRecord>(*parsed);
    if (size < kFrameHeaderSize || data[0] != static_cast<std::uint8_t>(RecordKind::Frame)) {
      std::abort();
    }
    if (frame.width != (data[1] << 8 | data[2]) || frame.height != (data[3] << 8 | data[4])) {
      std::abort();
    }
    if (!std::ranges::equal(frame.image, record.subspan(kFrameHeaderSize))) std::abort();
  }
  return 0;
}
