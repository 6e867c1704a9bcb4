#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalondra::protocol {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  std::size_t valid_prefix;
  bool truncated;
};

TEST(Utf8Test, ValidPrefixAndTruncation) {
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", 3, false},
      {"two, three and four bytes", "ñ€😀", 9, false},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, false},
      {"overlong slash", "a\xC0\xAF", 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", 0, false},
      {"surrogate", "x\xED\xA0\x80", 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, false},
      {"stray continuation", "ab\x80", 2, false},
      {"bad second byte", "\xC3\x28", 0, false},
      {"cut after one of two", "ab\xC3", 2, true},
      {"cut after two of four", "\xF0\x9F", 0, true},
      {"cut after a bad start", "\xF0\x8F", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8_prefix(c.text), c.valid_prefix);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size());
    EXPECT_EQ(ends_in_truncated_sequence(c.text), c.truncated);
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\n", ""},
      {"   ", ""},
      {" \t{x}\r\n", "{x}"},
      {"\xC2\xA0{x}\xE3\x80\x80\xE2\x80\xA8", "{x}"},  // NBSP, ideographic space, line separator
      {"\xC2\x85x\xE1\x9A\x80", "x"},                  // NEL, ogham space mark
      {"\xEF\xBB\xBFx\xE2\x80\x8B", "\xEF\xBB\xBFx\xE2\x80\x8B"},  // BOM, zero width: not space
      {"a b", "a b"},
      {"ñ ", "ñ"},
      {"\xC2\xA0\xE3\x80\x80"
       "a b\xE2\x80\x83",
       "a b"},  // ... and an em space
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_space(text), trimmed) << text;
  }
}

}  // namespace
}  // namespace kalondra::protocol
