#include "media/records.h"

#include <gtest/gtest.h>

#include <string>

namespace kalondra::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ParseRecord, RefusesWhatItCannotRead) {
  struct Case {
    Bytes record;
    std::string error;
  };
  const Case cases[] = {
      {{}, "registro vacío"},
      {{1}, "fotograma demasiado corto"},
      {{1, 0x07, 0x80, 0x04, 0x38}, "fotograma demasiado corto"},  // header alone
      {{0}, "tipo de registro no reconocido: 0"},
      {{3, 1, 2, 3}, "tipo de registro no reconocido: 3"},  // input records are read elsewhere
      {{255, 2}, "tipo de registro no reconocido: 255"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_record(c.record);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().one_line(), c.error);
  }
}

TEST(ParseRecord, ReadsFramesAndControlPayloads) {
  struct Case {
    Bytes record;
    MediaRecord expected;
  };
  const Case cases[] = {
      {{1, 0x07, 0x80, 0x04, 0x38, 0xFF, 0xD8, 0xFF, 0xD9},
       FrameRecord{1920, 1080, {0xFF, 0xD8, 0xFF, 0xD9}}},
      {{1, 0, 0, 0, 0, 42}, FrameRecord{0, 0, {42}}},  // sizes passed on unchecked
      {{1, 0xFF, 0xFF, 0x00, 0x01, 7}, FrameRecord{65535, 1, {7}}},
      {{2}, ControlRecord{{}}},
      {{2, '{', '}'}, ControlRecord{{'{', '}'}}},
      {{2, 1, 0, 0xFF}, ControlRecord{{1, 0, 0xFF}}},  // payload not parsed here
  };
  for (const Case& c : cases) {
    auto parsed = parse_record(c.record);
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseRecord, ResultOutlivesTheRecord) {
  auto record = std::make_unique<Bytes>(Bytes{1, 0, 2, 0, 3, 9, 8});
  auto parsed = parse_record(*record);
  record.reset();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<FrameRecord>(*parsed).image, (Bytes{9, 8}));
}

TEST(TakeRecord, ReadsLikeParseRecordAndKeepsTheFrameInItsBuffer) {
  const Bytes cases[] = {{},  {1},           {1, 0x07, 0x80, 0x04, 0x38},
                         {0}, {3, 1, 2, 3},  {255, 2},
                         {2}, {2, '{', '}'}, {1, 0x07, 0x80, 0x04, 0x38, 0xFF, 0xD8, 0xFF, 0xD9}};
  for (const Bytes& record : cases) {
    SCOPED_TRACE(::testing::PrintToString(record));
    auto parsed = parse_record(record);
    Bytes handed = record;
    const std::uint8_t* buffer = handed.data();
    auto taken = take_record(std::move(handed));
    ASSERT_EQ(taken.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(taken.error().one_line(), parsed.error().one_line());
    } else if (const auto* control = std::get_if<ControlRecord>(&*parsed)) {
      EXPECT_EQ(std::get<ControlRecord>(*taken), *control);
    } else {
      const auto& copy = std::get<FrameRecord>(*parsed);
      const auto& frame = std::get<ReceivedFrame>(*taken);
      EXPECT_EQ(frame.width, copy.width);
      EXPECT_EQ(frame.height, copy.height);
      EXPECT_EQ(Bytes(frame.image().begin(), frame.image().end()), copy.image);
      EXPECT_EQ(frame.image().data(), buffer + kFrameHeaderSize);  // not a copy
    }
  }
}

TEST(MakeControlRecord, PutsTheKindInFront) {
  EXPECT_EQ(make_control_record({}), Bytes{2});
  const std::string json = R"({"type":"auth_ok"})";
  const Bytes payload(json.begin(), json.end());
  const Bytes record = make_control_record(payload);
  Bytes expected{2};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(record, expected);
  auto parsed = parse_record(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<ControlRecord>(*parsed).payload, payload);
}

}  // namespace
}  // namespace kalondra::media
