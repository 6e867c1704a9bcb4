// Pictures that give their pixel memory back to their pool when dropped.

#include "media/picture.h"

#include <gtest/gtest.h>

#include <thread>

namespace kalondra::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PixelPool, DroppedPicturesLendTheirMemoryToTheNextOne) {
  auto pool = std::make_shared<PixelPool>();
  EXPECT_TRUE(pool->take().empty());

  const std::uint8_t* first = nullptr;
  {
    Picture picture(2, 1, Bytes(6, 7), pool);
    first = picture.rgb.data();
    Picture moved = std::move(picture);  // the move carries the pool along
    EXPECT_EQ(moved.rgb.data(), first);
  }
  Bytes reused = pool->take();
  EXPECT_EQ(reused.data(), first);
  EXPECT_EQ(reused, Bytes(6, 7));  // as the picture left it: nothing is cleared
  EXPECT_TRUE(pool->take().empty());

  // Replacing a picture in place, as the window's slot does, gives the old one back.
  Picture slot(1, 1, Bytes(3, 1), pool);
  const std::uint8_t* old = slot.rgb.data();
  slot = Picture(1, 1, std::move(reused), pool);
  EXPECT_EQ(pool->take().data(), old);
}

TEST(PixelPool, KeepsOneSpareAndNothingOnceClosed) {
  auto pool = std::make_shared<PixelPool>();
  pool->give(Bytes(3));
  pool->give(Bytes(4));
  EXPECT_EQ(pool->take().size(), 3u);
  EXPECT_TRUE(pool->take().empty());

  pool->give(Bytes(3));
  pool->close();
  EXPECT_TRUE(pool->take().empty());
  { Picture late(1, 1, Bytes(3), pool); }  // dropped after the close: released, not kept
  EXPECT_TRUE(pool->take().empty());

  // A picture without a pool, or dropped on another thread, is just released.
  Picture plain(1, 1, Bytes(3));
  std::thread([p = Picture(1, 1, Bytes(3), pool)]() mutable { p = Picture(); }).join();
}

}  // namespace
}  // namespace kalondra::media
