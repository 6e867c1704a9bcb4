#include "capture/newest_image_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kalondra::capture {
namespace {

RawFrame frame(std::uint32_t width) {
  return {std::vector<std::uint8_t>(width * 4), width * 4, width, 1};
}

std::uint32_t taken_width(NewestImageSlot& slot) {
  auto next = slot.take();
  EXPECT_TRUE(next && *next);
  return next && *next ? (*next)->width : 0;
}

TEST(NewestImageSlotTest, KeepsTheNewestImageAndReportsTheEndAfterIt) {
  NewestImageSlot slot;
  auto empty = slot.take();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  slot.put(frame(1));
  slot.put(frame(2));  // replaces the one still waiting
  slot.put(frame(3));
  EXPECT_EQ(taken_width(slot), 3u);
  auto none = slot.take();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  slot.put(frame(4));
  slot.put(frame(5));
  slot.close_sender();
  EXPECT_EQ(taken_width(slot), 5u) << "an image put before the end is still handed over";
  auto ended = slot.take();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().one_line(), "el hilo de captura terminó");
}

TEST(NewestImageSlotTest, TheListenerHearsEveryPutAndTheEndUntilItIsReplaced) {
  NewestImageSlot slot;
  int first = 0, second = 0;
  slot.put(frame(1));  // no listener yet: nobody to call
  slot.set_listener([&] { ++first; });
  slot.put(frame(2));
  slot.put(frame(3));
  EXPECT_EQ(first, 2);
  slot.set_listener([&] { ++second; });
  slot.put(frame(4));
  slot.close_sender();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  slot.set_listener({});
  slot.close_sender();
  EXPECT_EQ(second, 2);
}

TEST(NewestImageSlotTest, ClearingTheListenerWaitsForACallInProgress) {
  NewestImageSlot slot;
  std::atomic<bool> inside = false, release = false, finished = false;
  slot.set_listener([&] {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread capture([&] { slot.put(frame(1)); });
  while (!inside) std::this_thread::yield();
  std::thread clear([&] { slot.set_listener({}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  clear.join();
  EXPECT_TRUE(finished) << "set_listener returned while the old listener still ran";
  capture.join();
}

TEST(NewestImageSlotTest, BuffersGoRoundUpToTheSpareLimit) {
  NewestImageSlot slot;
  EXPECT_EQ(slot.spare().capacity(), 0u) << "no spare before any image came back";

  // A replaced image's buffer is kept as a spare.
  RawFrame a = frame(8);
  const std::uint8_t* a_memory = a.pixels.data();
  slot.put(std::move(a));
  slot.put(frame(9));
  std::vector<std::uint8_t> spare = slot.spare();
  EXPECT_EQ(spare.data(), a_memory);
  EXPECT_EQ(spare.size(), 8u * 4) << "a spare keeps its size and bytes";
  EXPECT_EQ(slot.spare().capacity(), 0u);

  // Given back: at most kSpares are kept, empty buffers are not.
  auto taken = slot.take();
  ASSERT_TRUE(taken && *taken);
  const std::uint8_t* b_memory = (*taken)->pixels.data();
  slot.give_back(std::move((*taken)->pixels));
  slot.give_back(std::move(spare));
  slot.give_back(std::vector<std::uint8_t>(4));
  slot.give_back({});
  static_assert(NewestImageSlot::kSpares == 2);
  const std::vector<std::uint8_t> first = slot.spare(), second = slot.spare();
  EXPECT_EQ(slot.spare().capacity(), 0u);
  EXPECT_TRUE((first.data() == a_memory && second.data() == b_memory) ||
              (first.data() == b_memory && second.data() == a_memory));
}

}  // namespace
}  // namespace kalondra::capture
