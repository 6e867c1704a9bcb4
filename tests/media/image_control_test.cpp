#include "media/image_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kalondra::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

TEST(ImageRequestTest, ReadsWhatTheViewerMayAskAndRefusesTheRest) {
  struct Case {
    const char* what;
    Bytes record;
    std::size_t monitors;
    std::optional<ImageRequest> expected;  // nothing: refused
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {"sharp", {24, 1, 0}, 0, PresetChoice{ImagePreset::Sharp}},
      {"balanced", {24, 1, 1}, 0, PresetChoice{ImagePreset::Balanced}},
      {"fast", {24, 1, 2}, 2, PresetChoice{ImagePreset::Fast}},
      {"first monitor", {24, 2, 0}, 2, MonitorChoice{0}},
      {"last monitor", {24, 2, 1}, 2, MonitorChoice{1}},
      {"unknown preset", {24, 1, 3}, 2, std::nullopt, "ajuste de imagen desconocido: 3"},
      {"preset 255", {24, 1, 255}, 2, std::nullopt, "ajuste de imagen desconocido: 255"},
      {"index out of range", {24, 2, 2}, 2, std::nullopt, "no hay pantalla 2: el equipo ofrece 2"},
      {"a host without monitors to pick", {24, 2, 0}, 0, std::nullopt, "no hay pantalla 0"},
      {"unknown what", {24, 3, 0}, 2, std::nullopt, "petición de imagen desconocida: 3"},
      {"truncated to the kind", {24}, 2, std::nullopt, "petición de imagen de 1 bytes"},
      {"truncated to two bytes", {24, 1}, 2, std::nullopt, "petición de imagen de 2 bytes"},
      {"a byte too many", {24, 1, 0, 0}, 2, std::nullopt, "petición de imagen de 4 bytes"},
      {"empty", {}, 2, std::nullopt, "no es una petición de imagen"},
      {"another kind", {25, 1, 0}, 2, std::nullopt, "no es una petición de imagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_image_request(c.record, c.monitors);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().one_line();
      EXPECT_EQ(*read, *c.expected);
      EXPECT_EQ(encode_image_request(*read), c.record);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
      EXPECT_THAT(read.error().one_line(), HasSubstr(c.error));
    }
  }
}

ImageState two_monitors() {
  return {
      ImagePreset::Fast, 1, {{"Pantalla 1", 1920, 1080}, {"Pantalla 2 · izquierda", 1280, 1024}}};
}

TEST(ImageStateTest, RoundTripsAndHoldsItsLayout) {
  const ImageState state = two_monitors();
  const Bytes record = encode_image_state(state);
  const Bytes head = {25, 2, 1, 2, 0x07, 0x80, 0x04, 0x38, 10};
  ASSERT_GT(record.size(), head.size());
  EXPECT_EQ(Bytes(record.begin(), record.begin() + head.size()), head);
  auto read = read_image_state(record);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);

  const ImageState none{ImagePreset::Balanced, 0, {}};
  EXPECT_EQ(encode_image_state(none), (Bytes{25, 1, 0, 0}));
  auto read_none = read_image_state(Bytes{25, 1, 0, 0});
  ASSERT_TRUE(read_none);
  EXPECT_EQ(*read_none, none);
}

TEST(ImageStateTest, LongNamesAreCutAtACharacterAndExtraMonitorsLeftOut) {
  ImageState state;
  std::string name(kMaxMonitorName - 1, 'a');
  name += "ñandú";  // "ñ" straddles the limit
  for (std::size_t i = 0; i < kMaxOfferedMonitors + 3; ++i) state.monitors.push_back({name, 1, 1});
  auto read = read_image_state(encode_image_state(state));
  ASSERT_TRUE(read) << read.error().one_line();
  ASSERT_EQ(read->monitors.size(), kMaxOfferedMonitors);
  EXPECT_EQ(read->monitors[0].name, std::string(kMaxMonitorName - 1, 'a'));
}

TEST(ImageStateTest, RefusesWhatNoHostSends) {
  const Bytes good = encode_image_state(two_monitors());
  struct Case {
    const char* what;
    Bytes record;
    const char* error;
  };
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes extra = good;
  extra.push_back(0);
  Bytes bad_utf8 = good;
  bad_utf8[9] = 0xC3;  // a lead byte followed by an ASCII letter
  Bytes too_many = {25, 1, 0, 17};
  for (int i = 0; i < 17; ++i) too_many.insert(too_many.end(), {0, 1, 0, 1, 1, 'x'});
  const std::vector<Case> cases = {
      {"empty", {}, "no es un estado de imagen"},
      {"another kind", changed(0, 24), "no es un estado de imagen"},
      {"header cut", {25, 1, 0}, "demasiado corto"},
      {"unknown preset", changed(1, 3), "ajuste de imagen desconocido: 3"},
      {"monitor out of the list", changed(2, 2), "la pantalla en uso 2 no está en la lista de 2"},
      {"a monitor in an empty list", {25, 1, 1, 0}, "la pantalla en uso 1"},
      {"count past the list", changed(3, 3), "cortado"},
      {"too many monitors", too_many, "demasiadas pantallas: 17"},
      {"cut in a monitor", Bytes(good.begin(), good.begin() + 12), "cortado"},
      {"cut in a name", Bytes(good.begin(), good.end() - 1), "cortado"},
      {"empty name", changed(8, 0), "nombre de pantalla de 0 bytes"},
      {"bytes after the last monitor", extra, "bytes de más"},
      {"a name that is not UTF-8", bad_utf8, "no es UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_image_state(c.record);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
    EXPECT_THAT(read.error().one_line(), HasSubstr(c.error));
  }
}

TEST(EncoderChoiceTest, PresetsAroundTheHostsOwnSettings) {
  struct Case {
    ImagePreset preset;
    std::uint8_t quality;
    std::uint32_t max_width;
    EncoderChoice expected;
  };
  const std::vector<Case> cases = {
      {ImagePreset::Balanced, 75, 1920, {75, 1920, 8, 0}},
      {ImagePreset::Balanced, 40, 0, {40, 0, 8, 0}},
      {ImagePreset::Sharp, 75, 1920, {90, 0, 7, 0}},
      {ImagePreset::Sharp, 95, 1024, {95, 0, 7, 0}},
      {ImagePreset::Fast, 75, 1920, {50, 1280, 9, 1'500'000}},
      {ImagePreset::Fast, 30, 1024, {30, 1024, 9, 1'500'000}},
      {ImagePreset::Fast, 75, 0, {50, 1280, 9, 1'500'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.preset));
    EXPECT_EQ(encoder_choice(c.preset, c.quality, c.max_width), c.expected);
  }
}

}  // namespace
}  // namespace kalondra::media
