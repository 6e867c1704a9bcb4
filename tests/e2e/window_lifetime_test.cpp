// The program's window from its start to its end: without a reachable X server window mode
// fails before anything else happens, and a window closed while frames stream in ends the
// program with success, every time.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "stage.h"
#include "support/child_process.h"
#include "x_state.h"

namespace kalondra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Window mode with no X server to reach, and no driver named: SDL must not fall back to an
// invisible window, and no probe of another window system may print its own complaints.
TEST(WindowLifetimeTest, WithoutAnXServerWindowModeFailsAndIsLogged) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kalondra-nodisplay-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional<std::string>(":98765")}) {
    SCOPED_TRACE(display.value_or("DISPLAY unset"));
    const auto home = dir / (display ? "bogus" : "unset");
    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    // Unset in the child through an empty value is not the same: run it under env -u instead.
    std::vector<std::string> argv = {
        "env", "-u", "SDL_VIDEODRIVER", "-u", "WAYLAND_DISPLAY", "-u", "XDG_RUNTIME_DIR"};
    if (display) {
      env["DISPLAY"] = *display;
    } else {
      argv.insert(argv.end(), {"-u", "DISPLAY"});
    }
    argv.insert(argv.end(), {KALONDRA_PROGRAM, "--insecure", "--server", "127.0.0.1:9",
                             "--identity", (home / "id.json").string()});
    const auto err_path = home.string() + ".err";
    auto run = ChildProcess::start(argv, env, err_path);
    ASSERT_TRUE(run);
    const std::optional<int> status = run->wait(30s);
    ASSERT_TRUE(status) << "the program is still running: an invisible window?";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    const std::string err = read_file(err_path);
    const auto log = home / ".config" / "kalondra" / "kalondra.log";
    EXPECT_NE(err.find("detalles en " + log.string()), std::string::npos) << err;
    EXPECT_NE(err.find("Error: creando la ventana"), std::string::npos) << err;
    EXPECT_EQ(err.find("XDG_RUNTIME_DIR"), std::string::npos) << err;
    EXPECT_NE(read_file(log).find("creando la ventana: "), std::string::npos);
    // Nothing after the window: the identity was never loaded.
    EXPECT_FALSE(std::filesystem::exists(home / "id.json"));
  }
  std::filesystem::remove_all(dir);
}

TEST(WindowLifetimeTest, ClosingTheWindowWhileFramesStreamEndsWithSuccess) {
  auto xvfb = testing::Xvfb::start("1024x768x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  const std::string x = xvfb->name();
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A fresh sharing program each time: this is about the viewer's end, not about how many
    // vanished viewers one host outlives.
    testing::Stage stage("closing");
    ASSERT_TRUE(stage.start_server());
    ASSERT_TRUE(stage.start_host({"--test-pattern", "--fps", "30", "--password", "ABC234"}));
    const std::filesystem::path dir = stage.dir();
    const auto err_path = dir / ("viewer-" + std::to_string(run) + ".err");
    auto viewer = ChildProcess::start(
        {KALONDRA_PROGRAM, "--insecure", "--server", stage.address(), "--identity",
         (dir / "viewer.json").string(), "--connect", stage.host_id(), "--password", "ABC234"},
        {{"DISPLAY", x}}, err_path.string());
    ASSERT_TRUE(viewer);
    const std::string window =
        testing::xdotool(x, {"search", "--sync", "--pid", std::to_string(viewer->pid())});
    ASSERT_FALSE(window.empty());
    testing::xdotool(x, {"windowmove", "--sync", window, "0", "0"});
    // Streaming: the test pattern's picture fills the window's middle.
    const bool streaming = testing::eventually(
        [&] {
          auto pixel = testing::screen_pixel(x, 320, 300);
          return pixel && *pixel != 0x0F1216 && *pixel != 0x1A1F26 && *pixel != 0x8A949F;
        },
        30s, 20ms);
    if (!streaming) {
      std::string out;
      while (auto line = viewer->read_line(100ms)) out += *line + "\n";
      ADD_FAILURE() << "no picture; the viewer said:\n" << out << read_file(err_path);
    }
    // A little later each time, so the close meets the wake-ups at different moments. The
    // window is closed as its close button closes it; the program must then end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * run));
    ASSERT_TRUE(testing::request_close(x, std::stoul(window)));
    const auto closed = std::chrono::steady_clock::now();
    auto ended = viewer->wait(30s);
    if (!ended) ADD_FAILURE() << "the program did not end after its window closed";
    const int status = ended ? *ended : viewer->stop(SIGKILL);
    EXPECT_TRUE(WIFEXITED(status))
        << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
        << read_file(err_path);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err_path);
    EXPECT_EQ(read_file(err_path).find("X Error"), std::string::npos) << read_file(err_path);
    // The viewer closed its connection on the way out: the sharing program's session ends at
    // once, not after an idle timeout.
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file(dir / "host.err").find("la sesión con ") != std::string::npos; },
        30s));
    std::printf("run %d: the host's session ended %.3f s after the window closed\n", run,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
  }
}

}  // namespace
}  // namespace kalondra
