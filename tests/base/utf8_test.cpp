#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalondra {
namespace {

TEST(Utf8Test, DecodesScalarValuesAndReplacesBadBytes) {
  struct Case {
    std::string text;
    std::vector<char32_t> values;
  } cases[] = {
      {"Aé", {U'A', 0xE9}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC0\x80", {0xFFFD, 0xFFFD}},                          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"a\xE2\x82", {U'a', 0xFFFD, 0xFFFD}},                   // cut short
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xFF", {0xFFFD}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.text), c.values) << c.text;
}

TEST(Utf8Test, SequencesReportTheirLengthAndWhereTheTextIsCutShort) {
  struct Case {
    std::string text;
    std::size_t length;
    char32_t cp;
    bool cut;
  } cases[] = {
      {"A", 1, U'A', false},
      {"\xC3\xB1", 2, 0xF1, false},
      {"\xF0\x9F\x98\x80", 4, 0x1F600, false},
      {"\xE2\x82", 0, 0, true},       // a valid start, cut short
      {"\xE0\x80\x80", 0, 0, false},  // overlong
      {"\x80", 0, 0, false},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    bool cut = false;
    EXPECT_EQ(utf8_sequence_at(c.text, 0, cp, cut), c.length) << c.text;
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp) << c.text;
    }
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

TEST(Utf8, EncodingAtEveryLengthBoundaryDecodesBack) {
  const char32_t values[] = {0x00,   0x41,   0x7F,   0x80,   0xF1,    0x7FF,   0x800,
                             0x20AC, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (char32_t c : values) {
    std::string text;
    append_utf8(text, c);
    const auto back = decode_utf8(text);
    ASSERT_EQ(back.size(), 1u) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(back[0], c) << std::hex << static_cast<std::uint32_t>(c);
  }
  std::string text;
  append_utf8(text, U'\xE9');
  EXPECT_EQ(text, "\xC3\xA9");
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string replaced;
    append_utf8(replaced, bad);
    EXPECT_EQ(replaced, "\xEF\xBF\xBD") << std::hex << static_cast<std::uint32_t>(bad);
  }
  // Unchecked, a lone surrogate keeps its own form, which the decoder then refuses.
  std::string kept;
  append_utf8_unchecked(kept, 0xD800);
  EXPECT_EQ(kept, "\xED\xA0\x80");
  EXPECT_EQ(decode_utf8(kept), (std::vector<char32_t>{0xFFFD, 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace kalondra
