#include "media/records.h"

#include "base/fill.h"

namespace kalondra::media {

std::vector<std::uint8_t> make_control_record(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> record;
  record.reserve(payload.size() + 1);
  record.push_back(static_cast<std::uint8_t>(RecordKind::Control));
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

Result<MediaRecord> parse_record(std::span<const std::uint8_t> record) {
  if (record.empty()) return fail("registro vacío", ErrorKind::InvalidData);
  switch (record[0]) {
    case static_cast<std::uint8_t>(RecordKind::Frame): {
      if (record.size() <= kFrameHeaderSize)
        return fail("fotograma demasiado corto", ErrorKind::InvalidData);
      FrameRecord frame;
      frame.width = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
      frame.height = static_cast<std::uint16_t>(record[3] << 8 | record[4]);
      frame.image.assign(record.begin() + kFrameHeaderSize, record.end());
      return frame;
    }
    case static_cast<std::uint8_t>(RecordKind::Control):
      return ControlRecord{{record.begin() + 1, record.end()}};
    default:
      return fail(fill("tipo de registro no reconocido: {}", static_cast<unsigned>(record[0])),
                  ErrorKind::InvalidData);
  }
}

}  // namespace kalondra::media
