// The program with its window, end to end: a sharing program (test pattern) and a program in
// window mode on a private X server, both through kalondra-server on loopback. The window is
// driven as a user would: a click in the form, the ID and the password typed, Enter; then the
// remote screen must fill the window, and "Desconectar" must bring the form back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "capture/xvfb.h"
#include "stage.h"
#include "support/child_process.h"
#include "x_state.h"

namespace kalondra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

bool eventually(const std::function<bool()>& holds) {
  return testing::eventually(holds, 30s, 100ms);
}

TEST(WindowRunTest, ConnectFromTheFormShowsTheRemoteScreenAndDisconnectReturns) {
  auto xvfb = testing::Xvfb::start("1024x768x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  const std::string x = xvfb->name();
  testing::Stage stage("window");
  ASSERT_TRUE(stage.start_server());
  ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234"}));
  const std::string address = stage.address(), host_id = stage.host_id();
  const std::filesystem::path dir = stage.dir();

  auto viewer = ChildProcess::start({KALONDRA_PROGRAM, "--insecure", "--server", address,
                                     "--identity", (dir / "viewer.json").string()},
                                    {{"DISPLAY", x}}, (dir / "viewer.err").string());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->read_until("registrado como", 60s));
  const std::string window =
      testing::xdotool(x, {"search", "--sync", "--pid", std::to_string(viewer->pid())});
  ASSERT_FALSE(window.empty());
  testing::xdotool(x, {"windowmove", "--sync", window, "0", "0"});

  // The home screen at 640 x 560: the connect button's colour at (120, 440).
  constexpr unsigned long kAccent = 0xC2591B;
  ASSERT_TRUE(eventually([&] { return testing::screen_pixel(x, 120, 440) == kAccent; }));

  testing::xdotool(x, {"mousemove", "--window", window, "200", "390", "click", "1"});
  testing::xdotool(x, {"type", "--window", window, "--delay", "30", host_id});
  testing::xdotool(x, {"key", "--window", window, "Tab"});
  testing::xdotool(x,
                   {"type", "--window", window, "--delay", "30", "abc234"});  // stored upper case
  testing::xdotool(x, {"key", "--window", window, "Return"});

  // The test pattern fills the image area: its pixel (0, 0) of frame n is blue 7n, green 7n,
  // red 7n; somewhere in the middle the colours differ from every colour of the screens.
  auto is_picture = [&](int px, int py) {
    auto c = testing::screen_pixel(x, px, py);
    return c && *c != 0x0F1216 && *c != 0x1A1F26 && *c != 0x2C343F && *c != kAccent;
  };
  EXPECT_TRUE(eventually([&] { return is_picture(320, 300) && is_picture(100, 200); }))
      << "no remote picture in the window";
  // The bar's disconnect button at (514, 6, 118, 24).
  EXPECT_EQ(testing::screen_pixel(x, 520, 10), 0xD34A3Aul);

  testing::xdotool(x, {"mousemove", "--window", window, "570", "18", "click", "1"});
  EXPECT_TRUE(eventually([&] { return testing::screen_pixel(x, 120, 440) == kAccent; }))
      << "the form did not come back";

  // Closing the program ends the window (SIGTERM arrives as a quit request) with success.
  const int status = viewer->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kalondra
