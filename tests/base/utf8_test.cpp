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
      {"\xC0\x80", {0xFFFD, 0xFFFD}},          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"a\xE2\x82", {U'a', 0xFFFD, 0xFFFD}},    // cut short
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
      {"\xE2\x82", 0, 0, true},      // a valid start, cut short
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

}  // namespace
}  // namespace kalondra
