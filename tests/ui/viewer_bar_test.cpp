// The viewer's bar with its full-screen button, the link's figures and the image controls, the
// viewer screen in full screen, and the recent devices of the home screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/board.h"
#include "ui/screens.h"
#include "ui/viewer_bar.h"

namespace kalondra::ui {
namespace {

using namespace palette;

using testing::Board;

// Pixels of text over the bar in a red (the error colour) or a grey-blue (muted) tint: small
// text is all anti-aliased edges.
std::size_t tinted(const Board& b, Rect r, bool red) {
  std::size_t n = 0;
  for (std::int32_t y = r.y; y < r.y + r.h; ++y)
    for (std::int32_t x = r.x; x < r.x + r.w; ++x) {
      const Colour c = b.at(x, y);
      const int cr = c >> 16 & 0xFF, cb = c & 0xFF;
      if (c == kPanel) continue;
      n += red ? cr > cb + 40 : cb >= cr + 12 && cr > 40;
    }
  return n;
}

constexpr Colour kImage = 0x204060;

class ViewerBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(state_.mutex);
    state_.data.peer = "Conectado con 215194422";
  }
  void with_image(std::uint32_t width, std::uint32_t height) {
    media::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
      picture.rgb[i] = 0x20;
      picture.rgb[i + 1] = 0x40;
      picture.rgb[i + 2] = 0x60;
    }
    frames_.put(std::move(picture));
  }
  Board viewer(std::int32_t w, std::int32_t h, ViewerView view, float scale = 1.0f) {
    Board board(w, h);
    Canvas canvas = board.canvas();
    draw_viewer_screen(canvas, *font_, state_, frames_, scale, view, bar_, image_);
    return board;
  }
  void set(std::string link, bool behind, std::string code = "") {
    std::lock_guard lock(state_.mutex);
    state_.data.link_line = std::move(link);
    state_.data.link_is_behind = behind;
    state_.data.viewer_code = std::move(code);
  }

  std::unique_ptr<Font> font_ = load_font();
  UiState state_;
  FrameSlot frames_;
  ViewerBar bar_;
  Rect image_;
};

TEST_F(ViewerBarTest, TheFullScreenButtonSitsLeftOfDisconnect) {
  const Board b = viewer(640, 480, {});
  EXPECT_EQ(bar_.disconnect, (Rect{514, 6, 118, 24}));
  EXPECT_EQ(bar_.full_screen, (Rect{474, 6, 32, 24}));
  EXPECT_EQ(b.at(474, 6), kLine);
  EXPECT_EQ(b.at(473, 6), kPanel);
  EXPECT_GT(b.count(bar_.full_screen, kText), 0u);  // its corner marks
  EXPECT_EQ(b.at(510, 10), kPanel);                 // the gap to "Desconectar"

  // At scale 1.5 every length grows with it.
  viewer(960, 480, {}, 1.5f);
  EXPECT_EQ(bar_.disconnect, (Rect{960 - 177 - 12, 9, 177, 36}));
  EXPECT_EQ(bar_.full_screen, (Rect{960 - 177 - 12 - 12 - 48, 9, 48, 36}));
}

// The same button enters full screen and leaves it, and says which it does.
TEST_F(ViewerBarTest, TheButtonShowsWhetherItEntersOrLeaves) {
  const Board windowed = viewer(640, 480, {});
  const Board full = viewer(640, 480, {.full_screen = true, .bar_shown = true});
  const Rect f = bar_.full_screen;
  EXPECT_EQ(f, (Rect{474, 6, 32, 24}));
  EXPECT_GT(full.count(f, kText), 0u);
  bool differs = false;
  for (std::int32_t y = f.y; y < f.y + f.h; ++y)
    for (std::int32_t x = f.x; x < f.x + f.w; ++x) differs |= windowed.at(x, y) != full.at(x, y);
  EXPECT_TRUE(differs);
}

TEST_F(ViewerBarTest, InFullScreenTheImageTakesTheCanvasAndTheBarLiesOverIt) {
  with_image(1920, 1080);
  const Board hidden = viewer(1920, 1080, {.full_screen = true, .bar_shown = false});
  EXPECT_EQ(image_, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(bar_.disconnect, Rect{});  // nothing of the bar to click
  EXPECT_EQ(bar_.full_screen, Rect{});
  EXPECT_EQ(hidden.count({0, 0, 1920, 40}, kImage), 1920u * 40);

  const Board shown = viewer(1920, 1080, {.full_screen = true, .bar_shown = true});
  EXPECT_EQ(image_, (Rect{0, 0, 1920, 1080}));  // the bar does not move the image
  EXPECT_EQ(bar_.disconnect, (Rect{1794, 6, 118, 24}));
  EXPECT_EQ(bar_.full_screen, (Rect{1754, 6, 32, 24}));
  EXPECT_EQ(shown.at(0, 0), kPanel);
  EXPECT_EQ(shown.count({0, 35, 1920, 1}, kLine), 1920u);
  EXPECT_EQ(shown.at(0, 36), kImage);
  for (std::int32_t y = 36; y < 1080; y += 7) ASSERT_EQ(shown.at(y, y), hidden.at(y, y)) << y;

  // In the window the image stays below the bar.
  viewer(1920, 1116, {});
  EXPECT_EQ(image_, (Rect{0, 36, 1920, 1080}));
}

TEST_F(ViewerBarTest, TheLinksFiguresAreMutedOrInTheErrorColour) {
  // Where the figures go: right of the peer line, left of the controls.
  const Rect figures{220, 0, 474 - 220, 35};
  const Board none = viewer(640, 480, {});
  EXPECT_EQ(tinted(none, figures, false), 0u);
  EXPECT_EQ(tinted(none, figures, true), 0u);

  set("10 fps · 34 ms", false);
  const Board fine = viewer(640, 480, {});
  EXPECT_GT(tinted(fine, figures, false), 20u);
  EXPECT_EQ(tinted(fine, figures, true), 0u);

  set("10 fps · 400 ms", true);
  const Board behind = viewer(640, 480, {});
  EXPECT_GT(tinted(behind, figures, true), 20u);
  EXPECT_EQ(tinted(behind, figures, false), 0u);

  // The verification code keeps its place next to the controls, the figures go left of it.
  set("", false, "1234 5678");
  const Board code_alone = viewer(900, 480, {});
  set("10 fps · 34 ms", false, "1234 5678");
  const Board both = viewer(900, 480, {});
  std::int32_t first_change = 900;
  for (std::int32_t y = 0; y < 36; ++y)
    for (std::int32_t x = 0; x < 900; ++x)
      if (both.at(x, y) != code_alone.at(x, y)) first_change = std::min(first_change, x);
  EXPECT_GT(first_change, 220);  // right of the peer line
  EXPECT_LT(first_change, 600);  // and not only where the code is

  // Where they do not fit whole they are not drawn.
  set("", false);
  const Board narrow_plain = viewer(440, 480, {});
  set("10 fps · 34 ms", false);
  const Board narrow = viewer(440, 480, {});
  EXPECT_EQ(narrow.pixels, narrow_plain.pixels);
}

// The image controls fill the slot left of the full-screen button; the code and the link's
// figures take what room is left of them, each only whole.
TEST_F(ViewerBarTest, TheImageControlsTakeTheSlotAndTheFiguresTheRoomLeftOfThem) {
  {
    std::lock_guard lock(state_.mutex);
    state_.data.image_controls = media::ImageState{
        media::ImagePreset::Balanced, 0, {{"Pantalla 1", 1920, 1080}, {"Pantalla 2", 1280, 1024}}};
  }
  const Board controls = viewer(900, 480, {});
  ASSERT_EQ(bar_.image_controls.size(), 5u);
  const std::int32_t controls_left = bar_.image_controls.front().rect.x;
  EXPECT_EQ(bar_.image_controls.back().rect.x + bar_.image_controls.back().rect.w,
            bar_.full_screen.x - 8);

  set("10 fps · 34 ms", false, "1234 5678");
  const Board all = viewer(900, 480, {});
  std::int32_t first_change = 900, last_change = -1;
  for (std::int32_t y = 0; y < 36; ++y)
    for (std::int32_t x = 0; x < 900; ++x)
      if (all.at(x, y) != controls.at(x, y)) {
        first_change = std::min(first_change, x);
        last_change = std::max(last_change, x);
      }
  EXPECT_GT(first_change, 220);                // right of the peer line
  EXPECT_LT(last_change, controls_left - 15);  // left of the controls, with the margin

  // Narrower: the controls still fit, the code and the figures do not, and are left out whole.
  set("", false);
  const Board narrow_plain = viewer(700, 480, {});
  set("10 fps · 34 ms", false, "1234 5678");
  const Board narrow = viewer(700, 480, {});
  EXPECT_EQ(bar_.image_controls.size(), 5u);
  EXPECT_EQ(narrow.pixels, narrow_plain.pixels);

  // A bar hidden in full screen has no controls to press.
  viewer(900, 480, {.full_screen = true, .bar_shown = false});
  EXPECT_TRUE(bar_.image_controls.empty());
  viewer(900, 480, {.full_screen = true, .bar_shown = true});
  EXPECT_EQ(bar_.image_controls.size(), 5u);
}

class RecentChipsTest : public ::testing::Test {
 protected:
  Board home(std::int32_t w, std::int32_t h, const std::vector<std::string>& recent,
             std::vector<RecentChip>& chips, float scale = 1.0f) {
    {
      std::lock_guard lock(state_.mutex);
      state_.data.device_id = "215194422";
      state_.data.password = "K7QX2M";
      state_.data.recent_devices = recent;
    }
    Board board(w, h);
    Canvas canvas = board.canvas();
    draw_home_screen(canvas, *font_, state_, id_, password_, Focus::Id, scale, connect_, chips);
    return board;
  }

  std::unique_ptr<Font> font_ = load_font();
  UiState state_;
  TextField id_, password_;
  Rect connect_;
};

TEST_F(RecentChipsTest, WithoutRecentDevicesTheHomeScreenIsTheSame) {
  std::vector<RecentChip> chips{{{1, 2, 3, 4}, "9"}};
  const Board with_list = home(640, 560, {}, chips);
  EXPECT_TRUE(chips.empty());
  Board plain(640, 560);
  Canvas canvas = plain.canvas();
  draw_home_screen(canvas, *font_, state_, id_, password_, Focus::Id, 1.0f, connect_);
  EXPECT_EQ(with_list.pixels, plain.pixels);
}

TEST_F(RecentChipsTest, ChipsTakeTheHintsRowOnlyAndAsManyAsFit) {
  std::vector<RecentChip> none;
  const Board hint = home(640, 560, {}, none);
  const std::vector<std::string> five = {"215194422", "987654321", "123456789", "555000111", "42"};
  std::vector<RecentChip> chips;
  const Board listed = home(640, 560, five, chips);
  ASSERT_EQ(chips.size(), 5u);
  // The second card is at y 316; the row from y2 + 166 to y2 + 188, inside 112..528.
  std::int32_t x = 112;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    EXPECT_EQ(chips[i].id, five[i]);
    EXPECT_EQ(chips[i].rect.x, x);
    EXPECT_EQ(chips[i].rect.y, 482);
    EXPECT_EQ(chips[i].rect.h, 22);
    EXPECT_LE(chips[i].rect.x + chips[i].rect.w, 528);
    EXPECT_EQ(listed.at(chips[i].rect.x, chips[i].rect.y), kLine);
    x = chips[i].rect.x + chips[i].rect.w + 6;
  }
  // Outside the row from the connect button's bottom to the card's bottom nothing changed.
  for (std::int32_t y = 0; y < 560; ++y)
    for (std::int32_t px = 0; px < 640; ++px) {
      if (y >= 476 && y < 511 && px > 90 && px < 549) continue;
      ASSERT_EQ(listed.at(px, y), hint.at(px, y)) << px << "," << y;
    }

  // A narrow card holds fewer, each whole.
  home(330, 560, five, chips);
  ASSERT_FALSE(chips.empty());
  EXPECT_LT(chips.size(), 5u);
  EXPECT_LE(chips.back().rect.x + chips.back().rect.w, connect_.x + connect_.w);
  // At scale 2 the row grows with it.
  home(1280, 1120, {"42"}, chips, 2.0f);
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].rect.h, 44);
  EXPECT_EQ(chips[0].rect.x, connect_.x);
}

}  // namespace
}  // namespace kalondra::ui
