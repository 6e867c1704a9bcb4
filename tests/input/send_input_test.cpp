#include "input/send_input.h"

#include <gtest/gtest.h>

namespace kalondra::input {
namespace {

using Type = SendInputRecord::Type;
using Records = std::vector<SendInputRecord>;

SendInputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t f) {
  return {Type::Mouse, dx, dy, data, f, 0, 0};
}
SendInputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t f) {
  return {Type::Keyboard, 0, 0, 0, f, vk, scan};
}

const capture::PointerSpace kSingle{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};

TEST(SendInputTest, TranslatesEachEventIntoItsRecordsInOrder) {
  struct Case {
    const char* what;
    InputEvent event;
    Records records;
  };
  const Case cases[] = {
      {"move to the top left", Move{0, 0}, {mouse(0, 0, 0, 0xC001)}},
      {"move to the bottom right", Move{65535, 65535}, {mouse(65535, 65535, 0, 0xC001)}},
      {"move to the middle", Move{32768, 16384}, {mouse(32768, 16384, 0, 0xC001)}},
      {"left down", Button{0, true}, {mouse(0, 0, 0, 0x0002)}},
      {"left up", Button{0, false}, {mouse(0, 0, 0, 0x0004)}},
      {"right down", Button{1, true}, {mouse(0, 0, 0, 0x0008)}},
      {"right up", Button{1, false}, {mouse(0, 0, 0, 0x0010)}},
      {"middle down", Button{2, true}, {mouse(0, 0, 0, 0x0020)}},
      {"middle up", Button{2, false}, {mouse(0, 0, 0, 0x0040)}},
      {"wheel down two", Wheel{0, -2}, {mouse(0, 0, -240, 0x0800)}},
      {"wheel both, vertical first",
       Wheel{1, 1},
       {mouse(0, 0, 120, 0x0800), mouse(0, 0, 120, 0x1000)}},
      {"wheel left", Wheel{-3, 0}, {mouse(0, 0, -360, 0x1000)}},
      {"wheel still", Wheel{0, 0}, {}},
      {"wheel extreme", Wheel{0, -32768}, {mouse(0, 0, -3932160, 0x0800)}},
      {"char down", Char{U'\u00F1', true}, {key(0, 0x00F1, 0x0004)}},
      {"char up", Char{U'a', false}, {key(0, 0x0061, 0x0006)}},
      {"char outside the BMP, up",
       Char{U'\U0001F600', false},
       {key(0, 0xD83D, 0x0006), key(0, 0xDE00, 0x0006)}},
      {"last code point",
       Char{U'\U0010FFFF', true},
       {key(0, 0xDBFF, 0x0004), key(0, 0xDFFF, 0x0004)}},
      {"F12 down", Key{29, true}, {key(0x7B, 0, 0)}},
      {"Enter up", Key{1, false}, {key(0x0D, 0, 0x0002)}},
      {"Windows key", Key{17, true}, {key(0x5B, 0, 0)}},
  };
  for (const auto& c : cases) {
    auto records = send_input_records(c.event, kSingle);
    ASSERT_TRUE(records) << c.what << ": " << records.error().one_line();
    EXPECT_EQ(*records, c.records) << c.what;
  }
}

TEST(SendInputTest, KeyTableMatchesTheVirtualKeys) {
  const std::uint16_t expected[] = {0x0D, 0x08, 0x09, 0x1B, 0x2E, 0x24, 0x23, 0x21, 0x22, 0x25,
                                    0x27, 0x26, 0x28, 0x10, 0x11, 0x12, 0x5B, 0x70, 0x71, 0x72,
                                    0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B};
  for (std::uint8_t code = 1; code <= 29; ++code) EXPECT_EQ(virtual_key(code), expected[code - 1]);
  EXPECT_EQ(virtual_key(0), std::nullopt);
  EXPECT_EQ(virtual_key(30), std::nullopt);
}

TEST(SendInputTest, RefusesButtonsAndKeysOutsideTheTables) {
  struct Case {
    InputEvent event;
    std::string text;
  };
  const Case cases[] = {
      {Button{3, true}, "botón desconocido: 3"},
      {Key{0, true}, "tecla desconocida: 0"},
      {Key{30, false}, "tecla desconocida: 30"},
  };
  for (const auto& c : cases) {
    auto records = send_input_records(c.event, kSingle);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().one_line(), c.text);
  }
}

// Two monitors side by side (and one above, at negative coordinates): the pointer must land on
// the shared monitor, not on the point of the whole desktop.
TEST(SendInputTest, MovesLandOnTheSharedMonitor) {
  // Desktop spanning x 0..3839 (two 1920-wide monitors) and y -1080..1079.
  const capture::ScreenArea desktop{0, -1080, 3840, 2160};
  struct Case {
    const char* what;
    capture::ScreenArea monitor;
    Move move;
    std::int32_t pixel_x, pixel_y;  // where Windows puts the pointer: floor(v * size / 65536)
  };
  const Case cases[] = {
      {"right monitor, its left edge", {1920, 0, 1920, 1080}, {0, 0}, 1920, 0},
      {"right monitor, its right edge", {1920, 0, 1920, 1080}, {65535, 65535}, 3839, 1079},
      {"right monitor, middle", {1920, 0, 1920, 1080}, {32768, 32768}, 2880, 540},
      {"left monitor, right edge", {0, 0, 1920, 1080}, {65535, 0}, 1919, 0},
      {"upper monitor, top left", {0, -1080, 1920, 1080}, {0, 0}, 0, -1080},
      {"upper monitor, bottom", {0, -1080, 1920, 1080}, {0, 65535}, 0, -1},
  };
  for (const auto& c : cases) {
    auto records = send_input_records(c.move, {c.monitor, desktop});
    ASSERT_TRUE(records && records->size() == 1) << c.what;
    const auto& r = records->front();
    EXPECT_EQ(r.flags, 0xC001u) << c.what;
    EXPECT_EQ(desktop.x + r.dx * std::int64_t{desktop.width} / 65536, c.pixel_x) << c.what;
    EXPECT_EQ(desktop.y + r.dy * std::int64_t{desktop.height} / 65536, c.pixel_y) << c.what;
  }
}

}  // namespace
}  // namespace kalondra::input
