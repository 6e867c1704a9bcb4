#include "base/base64.h"

#include <gtest/gtest.h>

namespace kalondra {
namespace {

TEST(Base64Test, EncodesWithoutPadding) {
  const std::vector<std::uint8_t> k32(32, 0xAB), k64(64, 0x01);
  EXPECT_EQ(base64::encode(k32).size(), 43u);
  EXPECT_EQ(base64::encode(k64).size(), 86u);
  EXPECT_EQ(base64::encode(std::vector<std::uint8_t>{'f', 'o'}), "Zm8");
  EXPECT_EQ(base64::encode({}), "");
}

TEST(Base64Test, DecodesOnlyCanonicalUnpaddedText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},        {"Zg", true},          {"Zm8", true},
      {"Zm9v", true},    {"+/+/", true},        {"Zg==", false},
      {"Zm8=", false},   {"Zm9v=", false},      {"Z", false},
      {"Zm9vY", false},  // one symbol left over
      {"Zh", false},     // unused bits not zero
      {"Zm-v", false},   {"Zm_v", false},       {"Zm v", false},
      {"Zm9v\n", false}, {"AA\xC3\xA9", false},  // a character outside the alphabet, in UTF-8
      {"\xB0Q", false},  {"Zm9\x80", false},    {"Zm9v\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::decode(c.text).has_value(), c.ok) << '"' << c.text << '"';
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    auto decoded = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 1));
  }
}

}  // namespace
}  // namespace kalondra
