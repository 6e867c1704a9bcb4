#include "capture/image_slot.h"

#include <gtest/gtest.h>

namespace kalondra::capture {
namespace {

RawFrame frame(std::uint32_t width) { return {std::vector<std::uint8_t>(width * 4), width * 4, width, 1}; }

TEST(ImageSlotTest, HoldsOneImageDropsNewerOnesAndReportsTheEndAfterTheLast) {
  ImageSlot slot;
  auto empty = slot.take();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  EXPECT_TRUE(slot.offer(frame(1)));
  EXPECT_FALSE(slot.offer(frame(2)));  // the older waiting image stays
  auto first = slot.take();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 1u);
  auto none = slot.take();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  EXPECT_TRUE(slot.offer(frame(3)));
  slot.close_sender();
  auto last = slot.take();  // an image offered before the end is still handed over
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->width, 3u);
  auto ended = slot.take();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().one_line(), "el hilo de captura terminó");
}

}  // namespace
}  // namespace kalondra::capture
