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

namespace {

// The kind of a record both readers accept, or the error they both give.
Result<RecordKind> readable_kind(std::span<const std::uint8_t> record) {
  if (record.empty()) return fail("registro vacío", ErrorKind::InvalidData);
  switch (record[0]) {
    case static_cast<std::uint8_t>(RecordKind::Frame):
      if (record.size() <= kFrameHeaderSize)
        return fail("fotograma demasiado corto", ErrorKind::InvalidData);
      return RecordKind::Frame;
    case static_cast<std::uint8_t>(RecordKind::Control):
      return RecordKind::Control;
    default:
      return fail(fill("tipo de registro no reconocido: {}", static_cast<unsigned>(record[0])),
                  ErrorKind::InvalidData);
  }
}

std::uint16_t big_endian_16(std::span<const std::uint8_t> record, std::size_t at) {
  return static_cast<std::uint16_t>(record[at] << 8 | record[at + 1]);
}

}  // namespace

Result<MediaRecord> parse_record(std::span<const std::uint8_t> record) {
  auto kind = readable_kind(record);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == RecordKind::Control) return ControlRecord{{record.begin() + 1, record.end()}};
  return FrameRecord{big_endian_16(record, 1),
                     big_endian_16(record, 3),
                     {record.begin() + kFrameHeaderSize, record.end()}};
}

Result<ReceivedRecord> take_record(std::vector<std::uint8_t> record) {
  auto kind = readable_kind(record);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == RecordKind::Control) return ControlRecord{{record.begin() + 1, record.end()}};
  const std::uint16_t width = big_endian_16(record, 1);
  const std::uint16_t height = big_endian_16(record, 3);
  return ReceivedFrame{width, height, std::move(record)};
}

}  // namespace kalondra::media
