#pragma once
// Session records: the plaintext of every protected record after the handshake. Byte 0 is the
// kind; frame records carry a JPEG image, control records the JSON text of an access message.
// Input records share the kind space but are read by the host's input loop, not here.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kalondra::media {

enum class RecordKind : std::uint8_t { Frame = 1, Control = 2, Input = 3 };

// Bytes in front of the JPEG image of a frame record: kind, width and height (big-endian).
inline constexpr std::size_t kFrameHeaderSize = 5;

struct FrameRecord {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> image;  // as received: not parsed, sizes not checked against it

  bool operator==(const FrameRecord&) const = default;
};

struct ControlRecord {
  std::vector<std::uint8_t> payload;  // JSON text, possibly empty, not parsed here

  bool operator==(const ControlRecord&) const = default;
};

using MediaRecord = std::variant<FrameRecord, ControlRecord>;

// A frame record kept in the buffer it arrived in, so that its image is never copied: the
// image is `record` from byte 5 on.
struct ReceivedFrame {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> record;  // the whole frame record, header included

  std::span<const std::uint8_t> image() const {
    return std::span<const std::uint8_t>(record).subspan(kFrameHeaderSize);
  }
};

using ReceivedRecord = std::variant<ReceivedFrame, ControlRecord>;

// 2 followed by `payload`.
std::vector<std::uint8_t> make_control_record(std::span<const std::uint8_t> payload);

// Reads one decrypted frame or control record; what it returns is a copy. Holds no state.
Result<MediaRecord> parse_record(std::span<const std::uint8_t> record);

// parse_record for a record handed over whole: the same checks and errors, but a frame keeps
// the record's own buffer instead of a copy of its image.
Result<ReceivedRecord> take_record(std::vector<std::uint8_t> record);

}  // namespace kalondra::media
