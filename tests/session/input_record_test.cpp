#include "session/input_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalondra::session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace input;

TEST(InputRecordTest, EncodesEachVariantToItsExactBytesAndBack) {
  struct Case {
    InputEvent event;
    Bytes bytes;
  };
  const Case cases[] = {
      {Move{16, 32}, {3, 1, 0x00, 0x10, 0x00, 0x20}},
      {Move{65535, 0}, {3, 1, 0xFF, 0xFF, 0x00, 0x00}},
      {Button{0, true}, {3, 2, 0, 1}},
      {Button{2, false}, {3, 2, 2, 0}},
      {Wheel{0, -2}, {3, 3, 0x00, 0x00, 0xFF, 0xFE}},
      {Wheel{-32768, 32767}, {3, 3, 0x80, 0x00, 0x7F, 0xFF}},
      {Char{U'\u00E9', true}, {3, 4, 0x00, 0x00, 0x00, 0xE9, 1}},
      {Char{U'\u00E9', false}, {3, 4, 0x00, 0x00, 0x00, 0xE9, 0}},
      {Char{U'\U0001F600', true}, {3, 4, 0x00, 0x01, 0xF6, 0x00, 1}},
      {Char{U'\U0010FFFF', true}, {3, 4, 0x00, 0x10, 0xFF, 0xFF, 1}},
      {Key{kEnter, true}, {3, 5, 1, 1}},
      {Key{kF12, false}, {3, 5, 29, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_input_record(c.event), c.bytes) << c.event.index();
    auto decoded = decode_input_record(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_EQ(*decoded, c.event);
  }
}

TEST(InputRecordTest, ReaderIsLenientWhereWritersMayDiffer) {
  struct Case {
    Bytes bytes;
    InputEvent event;
  };
  const Case cases[] = {
      {{3, 1, 0x00, 0x10, 0x00, 0x20, 0xFF}, Move{16, 32}},  // trailing byte ignored
      {{3, 2, 1, 0x80, 9, 9}, Button{1, true}},              // any non-zero is pressed
      {{3, 5, 14, 2}, Key{kShift, true}},
      {{3, 4, 0, 0, 0, 0x41, 0xFF, 0}, Char{U'A', true}},
      {{3, 4, 0, 0, 0xD7, 0xFF, 0}, Char{U'\uD7FF', false}},  // just below the surrogates
      {{3, 4, 0, 0, 0xE0, 0x00, 0}, Char{U'\uE000', false}},  // just above them
  };
  for (const auto& c : cases) {
    auto decoded = decode_input_record(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_EQ(*decoded, c.event);
  }
}

TEST(InputRecordTest, RefusesMalformedRecordsWithTheirText) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{3}, "evento vacío"},
      {{3, 0}, "tipo de evento no reconocido: 0"},
      {{3, 6, 0, 0}, "tipo de evento no reconocido: 6"},
      {{3, 255}, "tipo de evento no reconocido: 255"},
      {{3, 1, 0, 0, 0}, "movimiento incompleto"},
      {{3, 2, 0}, "botón incompleto"},
      {{3, 3, 0, 0, 0}, "rueda incompleta"},
      {{3, 4, 0, 0, 0, 0x41}, "carácter incompleto"},
      {{3, 5, 1}, "tecla incompleta"},
      {{3, 2, 3, 1}, "botón desconocido: 3"},
      {{3, 2, 255, 1}, "botón desconocido: 255"},
      {{3, 5, 0, 1}, "tecla desconocida: 0"},
      {{3, 5, 0x1E, 1}, "tecla desconocida: 30"},
      {{3, 4, 0, 0, 0xD8, 0, 1}, "código de carácter no válido: 55296"},
      {{3, 4, 0, 0, 0xDF, 0xFF, 1}, "código de carácter no válido: 57343"},
      {{3, 4, 0, 0x11, 0, 0, 1}, "código de carácter no válido: 1114112"},
      {{3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1}, "código de carácter no válido: 4294967295"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_input_record(c.bytes);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().one_line(), c.text);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace kalondra::session
