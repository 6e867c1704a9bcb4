#include "capture/displays.h"

#include <gtest/gtest.h>

namespace kalondra::capture {
namespace {

TEST(DisplaysTest, ReadsTheDeviceNumberFromTheDeviceName) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"\\\\.\\DISPLAY1", 1},
      {"\\\\.\\DISPLAY12", 12},
      {"\\\\.\\DISPLAY+3", 3},
      {"\\\\.\\DISPLAY007", 7},
      {"\\\\.\\DISPLAY4294967295", 4294967295u},
      {"\\\\.\\DISPLAY4294967296", std::nullopt},  // beyond 32 bits
      {"\\\\.\\DISPLAY\\\\.\\DISPLAY5", 5},        // every occurrence is removed
      {"\\\\.\\DISPLAY", std::nullopt},
      {"\\\\.\\DISPLAY+", std::nullopt},
      {"\\\\.\\DISPLAY-1", std::nullopt},
      {"\\\\.\\DISPLAY2 ", std::nullopt},
      {"\\\\.\\DISPLAY1\\Monitor0", std::nullopt},
      {"\\\\.\\WINDISC", std::nullopt},
      {"42", 42},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_number_from_name(c.name), c.number) << c.name;
}

Monitor monitor(std::optional<std::uint32_t> number, std::uint32_t w, std::uint32_t h,
                std::int32_t x = 0) {
  return {number, w, h, {x, 0, w, h}, 0};
}

TEST(DisplaysTest, ListsMonitorsInEnumerationOrderWithTheirNumbers) {
  struct Case {
    const char* what;
    MonitorList list;
    std::vector<DisplayInfo> expected;
  };
  const Case cases[] = {
      {"number 2 enumerated first",
       {{monitor(2, 1920, 1080), monitor(1, 1280, 1024, 1920)}, 1, {}},
       {{2, 1920, 1080, false}, {1, 1280, 1024, true}}},
      {"unreadable names take their position",
       {{monitor(std::nullopt, 800, 600), monitor(std::nullopt, 1024, 768, 800)}, 0, {}},
       {{1, 800, 600, false}, {2, 1024, 768, false}}},  // the primary's number is unreadable
      {"no primary", {{monitor(1, 1920, 1080)}, std::nullopt, {}}, {{1, 1920, 1080, false}}},
      {"unreadable mode", {{monitor(1, 0, 0)}, 0, {}}, {{1, 0, 0, true}}},
      {"no monitors", {{}, std::nullopt, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(displays_from(c.list), c.expected) << c.what;
}

TEST(DisplaysTest, ChoosesTheMonitorThatDisplayNames) {
  const MonitorList two{{monitor(2, 1920, 1080), monitor(1, 1280, 1024, 1920)}, 1, {}};
  const MonitorList unnamed{{monitor(std::nullopt, 800, 600)}, std::nullopt, {}};
  const MonitorList unnamed_primary{{monitor(std::nullopt, 800, 600)}, 0, {}};
  struct Case {
    const char* what;
    const MonitorList& list;
    std::uint32_t display;
    std::int32_t x;  // which monitor was taken
    DisplayInfo info;
  };
  const Case cases[] = {
      {"0 is the primary", two, 0, 1920, {1, 1280, 1024, true}},
      {"1 is the first enumerated, numbered 2", two, 1, 0, {2, 1920, 1080, false}},
      {"2 is the second", two, 2, 1920, {1, 1280, 1024, true}},
      {"unreadable name opens as number 1", unnamed, 1, 0, {1, 800, 600, false}},
      {"primary by request when its number is unreadable",
       unnamed_primary,
       0,
       0,
       {1, 800, 600, true}},
  };
  for (const auto& c : cases) {
    auto chosen = choose_monitor(c.list, c.display);
    ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().one_line();
    EXPECT_EQ(chosen->monitor.area.x, c.x) << c.what;
    EXPECT_EQ(chosen->info, c.info) << c.what;
  }
}

TEST(DisplaysTest, FindsWhereTheMonitorThatDisplayOpensStandsInTheList) {
  const std::vector<DisplayInfo> listed = {
      {2, 1920, 1080, false}, {1, 1280, 1024, true}, {3, 800, 600, false}};
  EXPECT_EQ(display_position(listed, 0), 1u);  // the primary, wherever it is listed
  EXPECT_EQ(display_position(listed, 1), 0u);  // positions, not device numbers
  EXPECT_EQ(display_position(listed, 3), 2u);
  EXPECT_EQ(display_position(listed, 4), std::nullopt);
  EXPECT_EQ(display_position({{1, 800, 600, false}}, 0), std::nullopt);  // no primary
  EXPECT_EQ(display_position({}, 1), std::nullopt);
}

TEST(DisplaysTest, RefusesMissingMonitorsWithTheDisplayLayersText) {
  const MonitorList two{{monitor(2, 1920, 1080), monitor(1, 1280, 1024, 1920)}, 1, {}};
  const MonitorList headless{{monitor(1, 1920, 1080)}, std::nullopt, {}};
  struct Case {
    const MonitorList& list;
    std::uint32_t display;
    std::string text;
  };
  const Case cases[] = {
      {two, 3, "Failed to find the specified monitor."},
      {two, 5, "Failed to find the specified monitor."},
      {headless, 0, "no hay pantalla principal: Failed to find the specified monitor."},
  };
  for (const auto& c : cases) {
    auto chosen = choose_monitor(c.list, c.display);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().one_line(), c.text);
  }
}

TEST(DisplaysTest, ListingLinesForEachOutcome) {
  struct Case {
    Result<std::vector<DisplayInfo>> displays;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::vector<DisplayInfo>{{2, 1920, 1080, false}, {1, 2560, 1440, true}},
       {"pantalla 2 — 1920x1080\n", "pantalla 1 — 2560x1440 (principal)\n"}},
      {std::vector<DisplayInfo>{}, {"no se encontró ninguna pantalla\n"}},
      {std::unexpected(
           Error("no se puede abrir la pantalla X \":9\"").context("enumerando pantallas")),
       {"captura no disponible: enumerando pantallas: no se puede abrir la pantalla X \":9\"\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_listing(c.displays), c.lines);
}

TEST(DisplaysTest, TestPatternOpensWithoutTouchingTheDisplay) {
  auto source = open_source({.test_pattern = true, .display = 7});
  ASSERT_TRUE(source) << source.error().one_line();
  EXPECT_EQ((*source)->info(), (DisplayInfo{0, 1280, 720, true}));
}

}  // namespace
}  // namespace kalondra::capture
