#include "ui/screens.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/board.h"

namespace kalondra::ui {
namespace {

using namespace palette;

using testing::Board;

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_.max_chars = 12;
    id_.digits_only = true;
    password_.max_chars = 16;
  }
  void registered() {
    std::lock_guard lock(state_.mutex);
    state_.data.device_id = "215194422";
    state_.data.password = "K7QX2M";
  }
  Board home(std::int32_t w, std::int32_t h, float scale, Focus focus = Focus::None) {
    Board board(w, h);
    Canvas canvas = board.canvas();
    draw_home_screen(canvas, *font_, state_, id_, password_, focus, scale, connect_, &stop_);
    return board;
  }
  void watched_by(std::initializer_list<Watcher> watchers) {
    std::lock_guard lock(state_.mutex);
    state_.data.host_sessions.clear();
    std::uint64_t number = 0;
    for (const Watcher& w : watchers) state_.data.host_sessions[++number] = w;
  }

  std::unique_ptr<Font> font_ = load_font();
  UiState state_;
  TextField id_, password_;
  Rect connect_;
  Rect stop_{1, 2, 3, 4};  // anything but empty: each drawing must set it
};

TEST_F(ScreensTest, HomeLayoutAtScaleOneInTheFirstWindow) {
  registered();
  const Board b = home(640, 560, 1.0f);
  EXPECT_EQ(id_.rect, (Rect{112, 368, 202, 44}));
  EXPECT_EQ(password_.rect, (Rect{326, 368, 202, 44}));
  EXPECT_EQ(connect_, (Rect{112, 430, 416, 46}));
  EXPECT_EQ(stop_, Rect{});  // nobody watches: no sharing card

  // The title's underline: columns 298 to 341, rows 96 and 97.
  EXPECT_EQ(b.count({298, 96, 44, 2}, kAccent), 88u);
  EXPECT_EQ(b.count({297, 96, 1, 2}, kAccent), 0u);
  EXPECT_EQ(b.count({342, 96, 1, 2}, kAccent), 0u);
  EXPECT_EQ(b.count({298, 95, 44, 1}, kAccent), 0u);
  EXPECT_EQ(b.count({298, 98, 44, 1}, kAccent), 0u);

  // First card: x 90, y 128, 460 x 168, outlined, with a 3-pixel strip on its left.
  EXPECT_EQ(b.at(89, 200), kBackground);
  EXPECT_EQ(b.count({90, 128, 3, 168}, kAccent), 3u * 168);
  EXPECT_EQ(b.at(549, 200), kLine);
  EXPECT_EQ(b.at(548, 200), kPanel);
  EXPECT_EQ(b.at(300, 128), kLine);
  EXPECT_EQ(b.at(300, 295), kLine);
  EXPECT_EQ(b.at(300, 296), kBackground);
  EXPECT_EQ(b.count({112, 248, 416, 1}, kLine), 416u);  // the separator at y1 + 120

  // Second card: y 316, 196 tall.
  EXPECT_EQ(b.at(300, 315), kBackground);
  EXPECT_EQ(b.at(300, 316), kLine);
  EXPECT_EQ(b.at(300, 511), kLine);
  EXPECT_EQ(b.at(300, 512), kBackground);

  // The password shows in its own colour; the title's text reaches its baseline at row 82.
  EXPECT_GT(b.count({342, 128, 200, 120}, kPassword), 0u);
  std::int32_t lowest_title_row = -1;
  for (std::int32_t y = 40; y < 96; ++y)
    if (b.count({200, y, 240, 1}, kText) + b.count({200, y, 240, 1}, kBackground) < 240)
      lowest_title_row = y;
  // Ink ends at the baseline (an anti-aliased edge may touch the row of the baseline itself).
  EXPECT_GE(lowest_title_row, 81);
  EXPECT_LE(lowest_title_row, 82);
}

TEST_F(ScreensTest, StatusLineColourFollowsTheErrorFlag) {
  registered();
  {
    std::lock_guard lock(state_.mutex);
    state_.data.status = "Hace falta el ID y la contraseña del otro equipo";
    state_.data.status_is_error = true;
  }
  const Rect status{0, 520, 640, 40};  // baseline 542
  const Board error = home(640, 560, 1.0f);
  EXPECT_GT(error.count(status, kError), 0u);
  EXPECT_EQ(error.count(status, kOk), 0u);
  {
    std::lock_guard lock(state_.mutex);
    state_.data.status_is_error = false;
  }
  const Board ok = home(640, 560, 1.0f);
  EXPECT_EQ(ok.count(status, kError), 0u);
  EXPECT_GT(ok.count(status, kOk), 0u);
  // Nothing of the status reaches below a descender's depth under its baseline.
  EXPECT_EQ(ok.count({0, 548, 640, 12}, kOk), 0u);
}

TEST_F(ScreensTest, UnregisteredCardShowsOnlyTheWaitingLine) {
  const Board waiting = home(640, 560, 1.0f);
  EXPECT_EQ(waiting.count({90, 128, 460, 168}, kPassword), 0u);
  EXPECT_EQ(waiting.count({112, 248, 416, 1}, kLine), 0u);    // no separator
  EXPECT_GT(waiting.count({112, 200, 400, 20}, kMuted), 0u);  // baseline y1 + 86 = 214
  registered();
  const Board ready = home(640, 560, 1.0f);
  EXPECT_GT(ready.count({90, 128, 460, 168}, kPassword), 0u);
}

TEST_F(ScreensTest, FocusedEmptyFieldHasATwoPixelOutlineAndItsPlaceholder) {
  id_.text = "767004948";
  const Board b = home(640, 560, 1.0f, Focus::Password);
  const Rect p = password_.rect;
  EXPECT_EQ(b.at(p.x, p.y), kAccent);
  EXPECT_EQ(b.at(p.x + 1, p.y + 1), kAccent);
  EXPECT_EQ(b.at(p.x + 2, p.y + 2), kBackground);
  EXPECT_EQ(b.at(p.x + p.w - 2, p.y + p.h - 2), kAccent);
  EXPECT_EQ(b.at(id_.rect.x, id_.rect.y), kLine);  // unfocused: one pixel of line
  EXPECT_EQ(b.at(id_.rect.x + 1, id_.rect.y + 1), kBackground);
  EXPECT_GT(b.count({p.x + 2, p.y + 2, p.w - 4, p.h - 4}, kMuted), 0u);  // placeholder
  EXPECT_GT(b.count(id_.rect, kText), 0u);                               // the id field's text
}

TEST_F(ScreensTest, ALongFieldTextShowsItsEndInsideTheField) {
  registered();
  for (const float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    const std::int32_t w = 640 * scale, h = 560 * scale;
    password_.text = "";
    const Board empty = home(w, h, scale);
    password_.text = std::string(16, 'W');
    const Board full = home(w, h, scale);
    // Outside the field's inside, not one pixel differs from the screen without the text.
    const Rect p = password_.rect;
    for (std::int32_t y = 0; y < h; ++y)
      for (std::int32_t x = 0; x < w; ++x) {
        if (x > p.x && x < p.x + p.w - 1 && y > p.y && y < p.y + p.h - 1) continue;
        ASSERT_EQ(full.at(x, y), empty.at(x, y)) << x << "," << y;
      }
    EXPECT_GT(full.count(p, kText), 0u);
    // The end is what shows: a different start that does not fit changes nothing.
    password_.text = "ÉX" + std::string(14, 'W');
    const Board other_start = home(w, h, scale);
    EXPECT_EQ(other_start.pixels, full.pixels);
    // A text that fits is drawn whole.
    password_.text = "WW";
    EXPECT_NE(home(w, h, scale).pixels, empty.pixels);
  }
}

TEST_F(ScreensTest, WhileWatchedTheSharingCardStandsWhereTheFormWas) {
  registered();
  {
    std::lock_guard lock(state_.mutex);
    state_.data.status = "Listo para recibir conexiones";
  }
  id_.text = "12";
  const Board before = home(640, 560, 1.0f, Focus::Id);

  watched_by({{"987654321", "14:03", true, "123 456"}});
  const Board one = home(640, 560, 1.0f, Focus::Id);
  // The stop button is where "Conectar" was; the form is neither drawn nor hit.
  EXPECT_EQ(stop_, (Rect{112, 430, 416, 46}));
  EXPECT_EQ(id_.rect, Rect{});
  EXPECT_EQ(password_.rect, Rect{});
  EXPECT_EQ(connect_, Rect{});
  EXPECT_GT(one.count(stop_, kError), 416u * 46 * 3 / 4);  // the white label inside
  EXPECT_GT(one.count(stop_, kWhite), 0u);
  EXPECT_EQ(one.count({90, 316, 3, 196}, kError), 3u * 196);  // the card's strip
  EXPECT_EQ(one.count({112, 368, 416, 44}, kAccent), 0u);     // no focused field outline
  EXPECT_GT(one.count({112, 330, 200, 40}, kText), 0u);       // the viewer's ID
  EXPECT_GT(one.count({112, 392, 300, 20}, kPassword), 0u);   // "puede controlar"
  // The title, the first card and the status line are as they were.
  for (std::int32_t y = 0; y < 560; ++y)
    for (std::int32_t x = 0; x < 640; ++x) {
      if (y >= 316 && y < 512) continue;
      ASSERT_EQ(one.at(x, y), before.at(x, y)) << x << "," << y;
    }

  // Only watching: in the calm colour. Several viewers each get a line.
  watched_by({{"987654321", "14:03", false, "123 456"}});
  const Board watching = home(640, 560, 1.0f);
  EXPECT_EQ(watching.count({112, 392, 300, 20}, kPassword), 0u);
  EXPECT_GT(watching.count({112, 392, 300, 20}, kOk), 0u);
  watched_by({{"987654321", "14:03", true, ""},
              {"111222333", "14:05", false, ""},
              {"444555666", "14:06", false, ""}});
  const Board three = home(640, 560, 1.0f);
  EXPECT_GT(three.count({112, 362, 400, 20}, kText), 0u);  // first line, baseline 378
  EXPECT_GT(three.count({112, 390, 400, 20}, kText), 0u);  // second line, baseline 406
  EXPECT_EQ(stop_, (Rect{112, 430, 416, 46}));

  // Once nobody watches, the home screen is exactly as before.
  watched_by({});
  const Board after = home(640, 560, 1.0f, Focus::Id);
  EXPECT_EQ(after.pixels, before.pixels);
  EXPECT_EQ(stop_, Rect{});
  EXPECT_EQ(connect_, (Rect{112, 430, 416, 46}));
}

TEST_F(ScreensTest, APasswordTheFormCannotTypeIsFlaggedInTheFirstCard) {
  registered();
  const Rect hint{112, 260, 416, 36};  // baseline y1 + 146 = 274
  const Board plain = home(640, 560, 1.0f);
  EXPECT_EQ(plain.count(hint, kError), 0u);
  EXPECT_GT(plain.count(hint, kMuted), 0u);
  const std::string warning = "La ventana no deja escribir esta contraseña";
  {
    std::lock_guard lock(state_.mutex);
    state_.data.password_warning = warning;
  }
  const Board warned = home(640, 560, 1.0f);
  EXPECT_GT(warned.count(hint, kError), 0u);
  EXPECT_EQ(warned.count(hint, kMuted), 0u);
  // It is no wider than the line it replaces.
  EXPECT_LE(text_width(*font_, warning, 12.5f),
            text_width(*font_, "Dale estos dos datos a quien te vaya a ayudar", 12.5f));
  // Everything else is as without it.
  for (std::int32_t y = 0; y < 560; ++y)
    for (std::int32_t x = 0; x < 640; ++x) {
      if (hint.contains(x, y)) continue;
      ASSERT_EQ(warned.at(x, y), plain.at(x, y)) << x << "," << y;
    }
}

TEST_F(ScreensTest, LengthsScaleAndNarrowWindowsCutTheCards) {
  registered();
  home(960, 900, 1.5f);
  // px(460) = 690 wide cards, so the fields are (690 - 66 - 18) / 2 = 303 wide.
  EXPECT_EQ(id_.rect.w, 303);
  EXPECT_EQ(id_.rect.h, 66);
  EXPECT_EQ(connect_.w, 690 - 66);
  EXPECT_EQ(connect_.h, 69);

  const Board narrow = home(500, 900, 1.5f);  // below 450 + 64: the cards stay 450 wide
  EXPECT_EQ(id_.rect.x, 25 + 33);
  EXPECT_EQ(connect_.w, 450 - 66);

  const Board tiny = home(100, 80, 1.5f);  // cut at every edge, without trouble
  EXPECT_EQ(tiny.at(0, 0), kBackground);
}

TEST_F(ScreensTest, ViewerBarButtonAndWaitingText) {
  Board b(640, 480);
  Canvas canvas = b.canvas();
  FrameSlot frames;
  Rect disconnect, image{1, 2, 3, 4};
  {
    std::lock_guard lock(state_.mutex);
    state_.data.peer = "viendo 215194422";
  }
  draw_viewer_screen(canvas, *font_, state_, frames, 1.0f, disconnect, image);
  EXPECT_EQ(disconnect, (Rect{514, 6, 118, 24}));
  EXPECT_EQ(image, (Rect{1, 2, 3, 4}));  // no image: the rectangle keeps its last value
  EXPECT_EQ(b.at(0, 0), kPanel);
  EXPECT_EQ(b.count({0, 35, 640, 1}, kLine), 640u);
  EXPECT_EQ(b.at(0, 36), kBackground);
  EXPECT_EQ(b.at(514, 6), kError);
  EXPECT_GT(b.count({0, 0, 300, 36}, kText), 0u);       // the peer line
  EXPECT_GT(b.count({100, 220, 440, 30}, kMuted), 0u);  // waiting, baseline 240
}

TEST_F(ScreensTest, FramesAreFittedBelowTheBarWithNearestSamples) {
  // 1920 x 1080 with a distinct colour in each column block of 480 and each row half.
  media::Picture image{1920, 1080, std::vector<std::uint8_t>(1920u * 1080 * 3)};
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      std::uint8_t* p = &image.rgb[(std::size_t(y) * 1920 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 480 * 60);
      p[1] = y < 540 ? 10 : 200;
      p[2] = static_cast<std::uint8_t>(x % 256);
    }
  }
  FrameSlot frames;
  frames.put(image);
  Board b(960, 566);
  Canvas canvas = b.canvas();
  Rect image_rect;
  ASSERT_TRUE(present_frame(canvas, frames, 36, image_rect));
  EXPECT_EQ(image_rect, (Rect{9, 36, 942, 530}));
  const double s = std::min(960.0 / 1920, 530.0 / 1080);
  for (std::int32_t j : {0, 1, 264, 265, 529}) {
    for (std::int32_t k : {0, 1, 470, 471, 941}) {
      const auto sx = std::min<std::uint32_t>(static_cast<std::uint32_t>(k / s), 1919);
      const auto sy = std::min<std::uint32_t>(static_cast<std::uint32_t>(j / s), 1079);
      const std::uint8_t* p = &image.rgb[(std::size_t(sy) * 1920 + sx) * 3];
      EXPECT_EQ(b.at(9 + k, 36 + j), std::uint32_t{p[0]} << 16 | p[1] << 8 | p[2]) << k << "," << j;
    }
  }
  EXPECT_EQ(b.at(8, 100), 0u);  // outside the image nothing is drawn here
  EXPECT_EQ(b.at(951, 100), 0u);

  // A canvas with no room below the bar and a one-pixel image: nothing breaks.
  FrameSlot small;
  small.put({1, 1, {1, 2, 3}});
  Board flat(50, 20);
  Canvas flat_canvas = flat.canvas();
  EXPECT_TRUE(present_frame(flat_canvas, small, 36, image_rect));
  EXPECT_EQ(image_rect.w, 1);
  FrameSlot empty;
  EXPECT_FALSE(present_frame(flat_canvas, empty, 36, image_rect));
}

media::ImageState two_monitor_state() {
  return {media::ImagePreset::Fast, 1, {{"Pantalla 1", 1920, 1080}, {"Pantalla 2", 1280, 1024}}};
}

TEST_F(ScreensTest, ImageControlsSitLeftOfTheFullScreenButton) {
  {
    std::lock_guard lock(state_.mutex);
    state_.data.peer = "Conectado con 215194422";
    state_.data.image_controls = two_monitor_state();
  }
  Board b(800, 480);
  Canvas canvas = b.canvas();
  FrameSlot frames;
  Rect image;
  ViewerBar bar;
  draw_viewer_screen(canvas, *font_, state_, frames, 1.0f, ViewerView{}, bar, image);
  const ImageControlHits& hits = bar.image_controls;
  ASSERT_EQ(hits.size(), 5u) << "three presets and two monitors";
  const std::vector<media::ImageRequest> choices = {
      media::PresetChoice{media::ImagePreset::Sharp},
      media::PresetChoice{media::ImagePreset::Balanced},
      media::PresetChoice{media::ImagePreset::Fast}, media::MonitorChoice{0},
      media::MonitorChoice{1}};
  for (std::size_t i = 0; i < hits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hits[i].choice, choices[i]);
    EXPECT_EQ(hits[i].rect.y, 6);
    EXPECT_EQ(hits[i].rect.h, 24);
    if (i > 0) {
      EXPECT_GT(hits[i].rect.x, hits[i - 1].rect.x + hits[i - 1].rect.w - 1);
    }
  }
  // Right of them, 8 pixels apart, the full-screen button, which keeps its place.
  EXPECT_EQ(bar.full_screen, (Rect{800 - 126 - 8 - 32, 6, 32, 24}));
  const Rect& last = hits.back().rect;
  EXPECT_EQ(last.x + last.w, bar.full_screen.x - 8);
  EXPECT_EQ(b.count({bar.full_screen.x - 8, 0, 8, 35}, kPanel), 8u * 35u) << "the gap stays free";
  EXPECT_EQ(b.at(bar.full_screen.x, bar.full_screen.y), kLine);
  // The preset and the monitor in force are filled; the others are outlined.
  EXPECT_EQ(b.at(hits[2].rect.x + 1, hits[2].rect.y + 1), kAccent);
  EXPECT_EQ(b.at(hits[4].rect.x + 1, hits[4].rect.y + 1), kAccent);
  EXPECT_EQ(b.at(hits[0].rect.x, hits[0].rect.y), kLine);
  EXPECT_EQ(b.at(hits[0].rect.x + 1, hits[0].rect.y + 1), kBackground);

  // The same through the screen's first form, which hands over the controls when asked.
  Board again(800, 480);
  Canvas again_canvas = again.canvas();
  Rect disconnect;
  ImageControlHits taken;
  draw_viewer_screen(again_canvas, *font_, state_, frames, 1.0f, disconnect, image, &taken);
  EXPECT_EQ(disconnect, bar.disconnect);
  ASSERT_EQ(taken.size(), hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(taken[i].rect, hits[i].rect);
  EXPECT_EQ(again.pixels, b.pixels);
}

TEST_F(ScreensTest, ImageControlsMakeRoomAndGiveWayInANarrowBar) {
  struct Case {
    std::int32_t width;
    std::size_t hits;
  };
  // Monitors go first, then the presets; the peer line is never covered.
  for (const Case c : {Case{800, 5}, Case{610, 3}, Case{540, 0}}) {
    SCOPED_TRACE(c.width);
    {
      std::lock_guard lock(state_.mutex);
      state_.data.peer = "Conectado con 215194422";
      state_.data.image_controls = two_monitor_state();
    }
    Board b(c.width, 200);
    Canvas canvas = b.canvas();
    FrameSlot frames;
    Rect disconnect, image;
    ImageControlHits hits(4);  // stale ones are dropped
    draw_viewer_screen(canvas, *font_, state_, frames, 1.0f, disconnect, image, &hits);
    EXPECT_EQ(hits.size(), c.hits);
    const float peer_end = 16 + text_width(*font_, "Conectado con 215194422", 13.5f);
    for (const auto& hit : hits) EXPECT_GT(hit.rect.x, peer_end);
  }
  // One monitor: nothing to pick among.
  {
    std::lock_guard lock(state_.mutex);
    state_.data.image_controls->monitors.resize(1);
    state_.data.image_controls->monitor = 0;
  }
  Board b(800, 200);
  Canvas canvas = b.canvas();
  FrameSlot frames;
  Rect disconnect, image;
  ImageControlHits hits;
  draw_viewer_screen(canvas, *font_, state_, frames, 1.0f, disconnect, image, &hits);
  EXPECT_EQ(hits.size(), 3u);
}

TEST_F(ScreensTest, WithoutImageControlsTheBarIsAsBefore) {
  {
    std::lock_guard lock(state_.mutex);
    state_.data.peer = "Conectado con 215194422";
    state_.data.viewer_code = "123 456";
  }
  FrameSlot frames;
  Rect disconnect, image;
  Board plain(800, 200);
  Canvas plain_canvas = plain.canvas();
  draw_viewer_screen(plain_canvas, *font_, state_, frames, 1.0f, disconnect, image);
  Board with(800, 200);
  Canvas with_canvas = with.canvas();
  ImageControlHits hits(2);
  draw_viewer_screen(with_canvas, *font_, state_, frames, 1.0f, disconnect, image, &hits);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(with.pixels, plain.pixels);
}

}  // namespace
}  // namespace kalondra::ui
