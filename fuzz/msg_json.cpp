// parse_msg on arbitrary text: it must never crash, and whatever it accepts must survive a
// write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = kalondra::protocol::parse_msg(text);
  if (!msg) return 0;
  auto json = kalondra::protocol::serialize_msg(*msg);
  if (!json) std::abort();  // accepted text is UTF-8, so it must write back
  if (json->find('\n') != std::string::npos) std::abort();
  auto again = kalondra::protocol::parse_msg(*json);
  if (!again || !(*again == *msg)) std::abort();
  return 0;
}
