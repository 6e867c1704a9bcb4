// decode_input_record on arbitrary plaintext that starts with the input kind: every event it
// accepts must encode to a record no longer than the input (readers ignore trailing bytes, and
// any non-zero byte reads as pressed) that decodes to the same event.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "session/input_record.h"

using namespace kalondra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> record{session::kInputRecordKind};
  record.insert(record.end(), data, data + size);
  auto event = session::decode_input_record(record);
  if (!event) return 0;
  const auto again = session::encode_input_record(*event);
  if (again.size() > record.size() || again[1] != record[1]) std::abort();
  auto back = session::decode_input_record(again);
  if (!back || !(*back == *event)) std::abort();
  return 0;
}
