/*
 * Turns one input event into the bytes of a session record and back. Encoding writes the kind
 * byte, then visits the event so that the matching overload appends a tag and its fields. Decoding
 * switches on that tag, checks the length before it reads the fields, and refuses buttons,
 * characters and keys outside their range. Both directions share the tags and the big-endian
 * layout, so a change to one needs the same change in the other.
 */
#include "session/input_record.h"

#include "base/fill.h"

namespace kalondra::session {

namespace {

// These values travel on the wire, so both ends of a session must agree on them.
enum Tag : std::uint8_t { kMove = 1, kButton = 2, kWheel = 3, kChar = 4, kKey = 5 };

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The caller checks the length first, since indexing a span does not. Bytes 01 02 give 258.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

struct Encoder {
  std::vector<std::uint8_t>& out;
  void operator()(const input::Move& m) {
    out.push_back(kMove);
    put16(out, m.x);
    put16(out, m.y);
  }
  void operator()(const input::Button& b) {
    out.push_back(kButton);
    out.push_back(b.button);
    out.push_back(b.pressed ? 1 : 0);
  }
  void operator()(const input::Wheel& w) {
    out.push_back(kWheel);
    // A negative delta travels as its two's complement bits: -1 goes out as FF FF, and the
    // decoder's cast to int16_t makes it -1 again.
    put16(out, static_cast<std::uint16_t>(w.dx));
    put16(out, static_cast<std::uint16_t>(w.dy));
  }
  void operator()(const input::Char& c) {
    out.push_back(kChar);
    put32(out, static_cast<std::uint32_t>(c.ch));
    out.push_back(c.pressed ? 1 : 0);
  }
  void operator()(const input::Key& k) {
    out.push_back(kKey);
    out.push_back(k.key);
    out.push_back(k.pressed ? 1 : 0);
  }
};

}  // namespace

std::vector<std::uint8_t> encode_input_record(const input::InputEvent& event) {
  std::vector<std::uint8_t> out;
  // Char is the longest record: kind, tag, four bytes of code point and pressed make 7.
  out.reserve(7);
  out.push_back(kInputRecordKind);
  std::visit(Encoder{out}, event);
  return out;
}

Result<input::InputEvent> decode_input_record(std::span<const std::uint8_t> record) {
  // Byte 0 is the kind, which is not checked again here; the tag needs a second byte.
  if (record.size() <= 1) return fail("evento vacío", ErrorKind::InvalidData);
  const std::uint8_t tag = record[1];
  switch (tag) {
    case kMove:
      if (record.size() < 6) return fail("movimiento incompleto", ErrorKind::InvalidData);
      return input::Move{get16(record, 2), get16(record, 4)};
    case kButton: {
      if (record.size() < 4) return fail("botón incompleto", ErrorKind::InvalidData);
      const std::uint8_t button = record[2];
      if (button >= input::kButtonCount)
        return fail(fill("botón desconocido: {}", button), ErrorKind::InvalidData);
      return input::Button{button, record[3] != 0};
    }
    case kWheel:
      if (record.size() < 6) return fail("rueda incompleta", ErrorKind::InvalidData);
      return input::Wheel{static_cast<std::int16_t>(get16(record, 2)),
                          static_cast<std::int16_t>(get16(record, 4))};
    case kChar: {
      if (record.size() < 7) return fail("carácter incompleto", ErrorKind::InvalidData);
      const std::uint32_t cp = get32(record, 2);
      // Surrogates and values above 0x10FFFF are not Unicode characters, though they fit in the
      // four bytes.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return fail(fill("código de carácter no válido: {}", cp), ErrorKind::InvalidData);
      return input::Char{static_cast<char32_t>(cp), record[6] != 0};
    }
    case kKey: {
      if (record.size() < 4) return fail("tecla incompleta", ErrorKind::InvalidData);
      const std::uint8_t key = record[2];
      if (key == 0 || key > input::kLastKeyCode)
        return fail(fill("tecla desconocida: {}", key), ErrorKind::InvalidData);
      return input::Key{key, record[3] != 0};
    }
    default:
      return fail(fill("tipo de evento no reconocido: {}", tag), ErrorKind::InvalidData);
  }
}

}  // namespace kalondra::session
