// Characters under Control or Alt become the layout's keys; everything else is translated as
// before, and a character goes up the way it went down.

#include "input/chord_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalondra::input {
namespace {

using Records = std::vector<SendInputRecord>;

const capture::PointerSpace kSingle{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};

SendInputRecord vk(std::uint16_t v, std::uint16_t scan, bool pressed) {
  return {SendInputRecord::Type::Keyboard, 0, 0, 0, pressed ? 0u : flags::kKeyUp, v, scan};
}
SendInputRecord unicode(std::uint16_t unit, bool pressed) {
  return {SendInputRecord::Type::Keyboard,
          0,
          0,
          0,
          flags::kUnicode | (pressed ? 0u : flags::kKeyUp),
          0,
          unit};
}

// A US layout's keys for the few characters the cases type; nothing for the rest.
std::optional<LayoutKey> us_layout(char32_t c) {
  switch (c) {
    case U'a':
      return LayoutKey{0x41, 0x1E};
    case U'c':
      return LayoutKey{0x43, 0x2E};
    case U'v':
      return LayoutKey{0x56, 0x2F};
    case U'1':
      return LayoutKey{0x31, 0x02};
    case U'=':
      return LayoutKey{0xBB, 0x0D};
    default:
      return std::nullopt;
  }
}

TEST(ChordKeysTest, CharactersUnderControlOrAltGoAsKeys) {
  const auto ctrl = [](bool p) { return Key{kControl, p}; };
  const auto alt = [](bool p) { return Key{kAlt, p}; };
  const SendInputRecord ctrl_down = vk(0x11, 0, true), ctrl_up = vk(0x11, 0, false);
  const SendInputRecord alt_down = vk(0x12, 0, true), alt_up = vk(0x12, 0, false);
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    Records records;  // of all the events, in order
  };
  const Case cases[] = {
      {"plain text stays Unicode",
       {Char{U'c', true}, Char{U'c', false}},
       {unicode(u'c', true), unicode(u'c', false)}},
      {"Ctrl+C then Ctrl+V",
       {ctrl(true), Char{U'c', true}, Char{U'c', false}, Char{U'v', true}, Char{U'v', false},
        ctrl(false)},
       {ctrl_down, vk(0x43, 0x2E, true), vk(0x43, 0x2E, false), vk(0x56, 0x2F, true),
        vk(0x56, 0x2F, false), ctrl_up}},
      {"Alt with a digit, and with a sign",
       {alt(true), Char{U'1', true}, Char{U'1', false}, Char{U'=', true}, Char{U'=', false},
        alt(false)},
       {alt_down, vk(0x31, 0x02, true), vk(0x31, 0x02, false), vk(0xBB, 0x0D, true),
        vk(0xBB, 0x0D, false), alt_up}},
      {"a character the layout has no key for stays Unicode under Control",
       {ctrl(true), Char{U'ñ', true}, Char{U'ñ', false}, ctrl(false)},
       {ctrl_down, unicode(0xF1, true), unicode(0xF1, false), ctrl_up}},
      {"Control let go before the letter: the letter comes up as the key",
       {ctrl(true), Char{U'a', true}, ctrl(false), Char{U'a', false}},
       {ctrl_down, vk(0x41, 0x1E, true), ctrl_up, vk(0x41, 0x1E, false)}},
      {"a repeat under Control presses the key again, one release",
       {ctrl(true), Char{U'a', true}, Char{U'a', true}, Char{U'a', false}, ctrl(false)},
       {ctrl_down, vk(0x41, 0x1E, true), vk(0x41, 0x1E, true), vk(0x41, 0x1E, false), ctrl_up}},
      {"after Control is up, text is Unicode again",
       {ctrl(true), ctrl(false), Char{U'a', true}, Char{U'a', false}},
       {ctrl_down, ctrl_up, unicode(u'a', true), unicode(u'a', false)}},
      {"a letter held down before Control comes up as Unicode",
       {Char{U'a', true}, ctrl(true), Char{U'a', false}, ctrl(false)},
       {unicode(u'a', true), ctrl_down, unicode(u'a', false), ctrl_up}},
      {"Shift alone changes nothing",
       {Key{kShift, true}, Char{U'A', true}, Char{U'A', false}, Key{kShift, false}},
       {vk(0x10, 0, true), unicode(u'A', true), unicode(u'A', false), vk(0x10, 0, false)}},
      {"Alt released, Control still held: still a chord",
       {ctrl(true), alt(true), alt(false), Char{U'c', true}, Char{U'c', false}, ctrl(false)},
       {ctrl_down, alt_down, alt_up, vk(0x43, 0x2E, true), vk(0x43, 0x2E, false), ctrl_up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChordKeys chords;
    Records got;
    for (const InputEvent& event : c.events) {
      auto records = chords.records(event, kSingle, us_layout);
      ASSERT_TRUE(records) << records.error().one_line();
      got.insert(got.end(), records->begin(), records->end());
    }
    EXPECT_EQ(got, c.records);
  }
}

TEST(ChordKeysTest, OtherEventsAndErrorsAreTheTranslations) {
  ChordKeys chords;
  ASSERT_TRUE(chords.records(Key{kControl, true}, kSingle, us_layout));
  for (const InputEvent& event :
       std::vector<InputEvent>{Move{10, 20}, Button{1, true}, Wheel{0, -1}, Key{kF1, true}}) {
    auto got = chords.records(event, kSingle, us_layout);
    auto plain = send_input_records(event, kSingle);
    ASSERT_TRUE(got && plain);
    EXPECT_EQ(*got, *plain);
  }
  auto bad = chords.records(Key{30, true}, kSingle, us_layout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), "tecla desconocida: 30");
}

}  // namespace
}  // namespace kalondra::input
