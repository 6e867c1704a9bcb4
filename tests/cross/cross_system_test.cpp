// The Windows programs under wine against the Linux ones, on loopback through the Linux
// rendezvous server: a Windows viewer saving what a Linux host sends, a Windows host whose screen
// (a window of bars drawn by a wine program) reaches a Linux viewer and whose input reaches that
// window, and the Windows program's window showing its home screen.
//
// The Windows build's test run starts these with KALONDRA_WINDOWS_BUILD (its build folder),
// KALONDRA_WINE_RUN (scripts/wine-run) and KALONDRA_WINEPREFIX (the prefix that wine-run
// started, with its own X server); KALONDRA_ARTIFACTS, when set, receives the screenshot.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "main/modes.h"
#include "session/input_channel.h"
#include "stage.h"
#include "support/child_process.h"
#include "x_state.h"

namespace kalondra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Windows build and the wine prefix the run was given.
struct Wine {
  fs::path build;
  std::string run;
  std::string display;  // the prefix's own X server, where wine's windows are

  static std::optional<Wine> from_environment() {
    Wine wine{environment("KALONDRA_WINDOWS_BUILD"), environment("KALONDRA_WINE_RUN"), ""};
    const std::string prefix = environment("KALONDRA_WINEPREFIX");
    if (wine.build.empty() || wine.run.empty() || prefix.empty()) return std::nullopt;
    std::istringstream state(read_whole(fs::path(prefix) / ".kalondra-xvfb"));
    std::string pid;
    state >> pid >> wine.display;
    return wine;
  }

  // `program` (a path inside the Windows build, without .exe) with `args`, under wine.
  std::optional<ChildProcess> start(const std::string& program, std::vector<std::string> args,
                                    const fs::path& stderr_path,
                                    const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), {run, (build / program).string()});
    return ChildProcess::start(args, env, stderr_path.string());
  }

  // A path of this system as a Windows program under wine reaches it (wine's drive Z: is /).
  static std::string path(const fs::path& p) { return "Z:" + p.string(); }
};

#define REQUIRE_WINE(wine)                    \
  const auto wine = Wine::from_environment(); \
  if (!wine) GTEST_SKIP() << "not run by the Windows build's tests (no Windows programs)"

// The Windows viewer saves exactly the frames a Linux viewer saves from the same Linux host:
// the bytes the host sent, in the common stream (the viewers offer nothing).
TEST(CrossSystemTest, WindowsViewerSavesWhatTheLinuxHostSent) {
  REQUIRE_WINE(wine);
  testing::Stage stage("cross-viewer");
  ASSERT_TRUE(stage.start_server());
  ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234"}));
  const fs::path dir = stage.dir();
  const std::vector<std::string> common = {
      "--no-window",   "--insecure", "--server", stage.address(), "--connect",
      stage.host_id(), "--password", "ABC234",   "--frames",      "3"};

  auto args = common;
  args.insert(args.end(),
              {"--identity", (dir / "linux.json").string(), "--view", (dir / "linux").string()});
  args.insert(args.begin(), KALONDRA_PROGRAM);
  const std::map<std::string, std::string> offer_nothing = {{"KALONDRA_FEATURES", "ninguna"}};
  auto linux_viewer = ChildProcess::start(args, offer_nothing, (dir / "linux.err").string());
  ASSERT_TRUE(linux_viewer);
  const auto linux_status = linux_viewer->wait(120s);
  ASSERT_TRUE(linux_status && WIFEXITED(*linux_status) && WEXITSTATUS(*linux_status) == 0)
      << read_whole(dir / "linux.err");

  args = common;
  args.insert(args.end(), {"--identity", Wine::path(dir / "windows.json"), "--view",
                           Wine::path(dir / "windows")});
  auto windows_viewer = wine->start("src/main/kalondra", args, dir / "windows.err", offer_nothing);
  ASSERT_TRUE(windows_viewer);
  std::string out;
  for (auto line = windows_viewer->read_line(180s); line; line = windows_viewer->read_line(180s)) {
    out += *line + "\n";
  }
  const auto windows_status = windows_viewer->wait(60s);
  ASSERT_TRUE(windows_status && WIFEXITED(*windows_status)) << out;
  EXPECT_EQ(WEXITSTATUS(*windows_status), 0) << out << read_whole(dir / "windows.err");
  EXPECT_NE(out.find("conectado con " + stage.host_id()), std::string::npos) << out;
  EXPECT_NE(out.find("3 fotogramas en "), std::string::npos) << out;

  for (const char* name : {"fotograma-0001.jpg", "fotograma-0002.jpg", "fotograma-0003.jpg"}) {
    SCOPED_TRACE(name);
    const std::string sent = read_whole(dir / "linux" / name);
    ASSERT_GT(sent.size(), 1000u);
    EXPECT_TRUE(read_whole(dir / "windows" / name) == sent) << "the saved bytes differ";
  }
  EXPECT_FALSE(fs::exists(dir / "windows" / "fotograma-0004.jpg"));
}

// A Windows viewer and a Linux host, both of ours, agree on VP9 through our server; the viewer
// decodes the frames and saves JPEG files of them.
TEST(CrossSystemTest, AWindowsViewerAndALinuxHostAgreeOnVp9) {
  REQUIRE_WINE(wine);
  testing::Stage stage("cross-vp9");
  ASSERT_TRUE(stage.start_server());
  ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234"}));
  const fs::path dir = stage.dir();
  auto viewer =
      wine->start("src/main/kalondra",
                  {"--no-window", "--insecure", "--server", stage.address(), "--connect",
                   stage.host_id(), "--password", "ABC234", "--frames", "3", "--identity",
                   Wine::path(dir / "windows.json"), "--view", Wine::path(dir / "windows")},
                  dir / "windows.err");
  ASSERT_TRUE(viewer);
  std::string out;
  for (auto line = viewer->read_line(180s); line; line = viewer->read_line(180s))
    out += *line + "\n";
  const auto status = viewer->wait(60s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << out;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << out << read_whole(dir / "windows.err");
  EXPECT_NE(out.find("imagen: VP9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("3 fotogramas en "), std::string::npos) << out;
  for (const char* name : {"fotograma-0001.jpg", "fotograma-0002.jpg", "fotograma-0003.jpg"}) {
    SCOPED_TRACE(name);
    const std::string saved = read_whole(dir / "windows" / name);
    ASSERT_GT(saved.size(), 1000u);
    EXPECT_EQ(saved.substr(0, 3), "\xFF\xD8\xFF");
  }
  EXPECT_EQ(read_whole(dir / "windows.err").find("ilegible"), std::string::npos);
}

// What the viewer's side of the in-process driver sees and sends.
struct ViewerSide {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<session::InputSender> input;
  std::optional<media::Picture> last;
  std::uint64_t frames = 0;
  bool window_closed = false;
  bool finished = false;  // the viewer's run has returned
};

// The red, green and blue of the picture at (x, y).
std::array<int, 3> colour_at(const media::Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * p.width + x) * 3;
  return {p.rgb[at], p.rgb[at + 1], p.rgb[at + 2]};
}

// The Windows host captures a window of a wine program (through GDI: wine has no other capture)
// and a Linux viewer gets its bars; the viewer's clicks and keys reach that window.
TEST(CrossSystemTest, WindowsHostSharesAWineWindowAndTakesInput) {
  REQUIRE_WINE(wine);
  testing::Stage stage("cross-host");
  const fs::path dir = stage.dir();
  auto bars = wine->start("tests/cross/pattern_window", {}, dir / "bars.err");
  ASSERT_TRUE(bars);
  const auto ready = bars->read_until("ready ", 60s);
  ASSERT_TRUE(ready) << read_whole(dir / "bars.err");
  int screen_width = 0, screen_height = 0;
  std::istringstream(ready->substr(6)) >> screen_width >> screen_height;
  ASSERT_GT(screen_width, 0);

  ASSERT_TRUE(stage.start_server());
  auto host = wine->start("src/main/kalondra",
                          {"--no-window", "--insecure", "--server", stage.address(), "--identity",
                           Wine::path(dir / "host.json"), "--password", "ABC234"},
                          dir / "host.err");
  ASSERT_TRUE(host);
  const auto id_line = host->read_until("  ID:", 120s);
  ASSERT_TRUE(id_line) << read_whole(dir / "host.err");
  const std::string host_id = id_line->substr(id_line->find_last_of(' ') + 1);

  auto side = std::make_shared<ViewerSide>();
  main::DriverHooks hooks;
  hooks.console_viewer_links = [side](const boost::asio::any_io_executor& executor) {
    auto channel = session::make_input_channel(executor);
    {
      std::lock_guard lock(side->mutex);
      side->input = std::move(channel.sender);
    }
    session::ViewerWindow links;
    links.put_frame = [side](session::Picture picture) {
      std::lock_guard lock(side->mutex);
      ++side->frames;
      side->last = std::move(picture);
      side->changed.notify_all();
    };
    links.wake_new_frame = [side] {
      std::lock_guard lock(side->mutex);
      return !side->window_closed;
    };
    links.input = std::move(channel.receiver);
    return std::optional(std::move(links));
  };
  main::RunConfig config;
  config.server = stage.address();
  config.insecure = true;
  config.connect = host_id;
  config.password = "ABC234";
  config.no_window = true;
  config.identity = dir / "viewer.json";
  std::optional<Result<>> viewer_result;
  std::thread viewer([&] {
    viewer_result = main::start_network_mode(config, hooks);
    std::lock_guard lock(side->mutex);
    side->finished = true;
    side->changed.notify_all();
  });
  // On every way out the viewer's thread is joined; a session still running is ended by
  // stopping the host first.
  struct Joiner {
    std::thread& t;
    std::function<void()> end;
    ~Joiner() {
      if (t.joinable()) {
        end();
        t.join();
      }
    }
  } joiner{viewer, [&] {
             bool finished;
             {
               std::lock_guard lock(side->mutex);
               finished = side->finished;
             }
             if (!finished) host->stop(SIGTERM);
           }};

  // The bars, each checked at its middle; JPEG leaves each channel within a few levels.
  const std::array<std::array<int, 3>, 8> kBars = {{{0, 0, 0},
                                                    {255, 255, 255},
                                                    {255, 0, 0},
                                                    {0, 255, 0},
                                                    {0, 0, 255},
                                                    {255, 255, 0},
                                                    {0, 255, 255},
                                                    {255, 0, 255}}};
  auto shows_the_bars = [&](const media::Picture& p) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      const auto c = colour_at(p, p.width * (2 * i + 1) / 16, p.height / 2);
      for (int k = 0; k < 3; ++k) {
        if (std::abs(c[k] - kBars[i][k]) > 24) return false;
      }
    }
    return true;
  };
  {
    std::unique_lock lock(side->mutex);
    ASSERT_TRUE(side->changed.wait_for(lock, 120s, [&] { return side->frames > 0; }))
        << "no frame reached the viewer\n"
        << read_whole(dir / "host.err");
    EXPECT_EQ(side->last->width * screen_height, side->last->height * screen_width)
        << side->last->width << "x" << side->last->height;
    EXPECT_TRUE(side->changed.wait_for(lock, 30s, [&] { return shows_the_bars(*side->last); }))
        << "the viewer never saw the bars";
  }

  auto send = [&](input::InputEvent event) {
    std::lock_guard lock(side->mutex);
    ASSERT_TRUE(side->input && side->input->send(event));
  };
  // The bars program's next line starting with `prefix`, without the carriage return its
  // console output puts before each line end.
  auto next = [&](const std::string& prefix) -> std::optional<std::string> {
    auto line = bars->read_until(prefix, 30s);
    if (line && line->ends_with('\r')) line->pop_back();
    return line;
  };

  // A click in the middle of the third bar: the pointer lands there on the wine screen.
  send(input::Move{static_cast<std::uint16_t>(65535 * 5 / 16), 32768});
  send(input::Button{0, true});
  send(input::Button{0, false});
  const auto down = next("down ");
  ASSERT_TRUE(down) << "the click did not reach the window";
  int x = -1, y = -1;
  std::istringstream(down->substr(5)) >> x >> y;
  EXPECT_NEAR(x, (screen_width - 1) * 5 / 16, 1);
  EXPECT_NEAR(y, (screen_height - 1) / 2, 1);
  EXPECT_TRUE(next("up "));

  // A character and a key of the table, each down and up again. A character is typed as itself
  // (a Unicode keyboard input), which the window sees as VK_PACKET around the character.
  send(input::Char{U'a', true});
  send(input::Char{U'a', false});
  EXPECT_EQ(next("keydown "), "keydown 231");
  EXPECT_EQ(next("char "), "char 97");
  EXPECT_EQ(next("keyup "), "keyup 231");
  constexpr std::uint8_t kF5 = input::kF1 + 4;
  send(input::Key{kF5, true});
  send(input::Key{kF5, false});
  EXPECT_EQ(next("keydown "), "keydown 116");  // VK_F5
  EXPECT_EQ(next("keyup "), "keyup 116");

  // The viewer "closes its window": the next frame ends its session with success. A click
  // paints the bars program's corner square a new grey, so a next frame comes; the viewer's
  // input side goes once the click has arrived.
  {
    std::lock_guard lock(side->mutex);
    side->window_closed = true;
  }
  send(input::Move{0, 0});
  send(input::Button{0, true});
  send(input::Button{0, false});
  EXPECT_TRUE(next("up ")) << "the last click did not reach the window";
  {
    std::unique_lock lock(side->mutex);
    side->input.reset();
    EXPECT_TRUE(side->changed.wait_for(lock, 60s, [&] { return side->finished; }))
        << "the viewer's session did not end at the next frame\n"
        << read_whole(dir / "host.err");
  }
  joiner.end();
  viewer.join();
  ASSERT_TRUE(viewer_result);
  EXPECT_TRUE(*viewer_result) << viewer_result->error().one_line();
  host->stop(SIGTERM);
  bars->stop(SIGTERM);
}

// The Windows program in window mode shows its home screen on the wine X server; the screenshot
// is kept for people to look at.
TEST(CrossSystemTest, WindowsWindowShowsTheHomeScreen) {
  REQUIRE_WINE(wine);
  if (wine->display.empty()) GTEST_SKIP() << "the wine prefix has no X server of its own";
  testing::Stage stage("cross-window");
  ASSERT_TRUE(stage.start_server());
  const fs::path dir = stage.dir();
  auto program = wine->start(
      "src/main/kalondra",
      {"--insecure", "--server", stage.address(), "--identity", Wine::path(dir / "window.json")},
      dir / "window.err");
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->read_until("registrado como", 120s)) << read_whole(dir / "window.err");

  const std::string x = wine->display;
  const std::string window = testing::xdotool(x, {"search", "--sync", "--name", "^Kalondra"});
  ASSERT_FALSE(window.empty());
  // Where the window is on the screen (wine places it itself; there is no window manager).
  int left = -1, top = -1;
  auto info = ChildProcess::start({"xwininfo", "-display", x, "-id", window});
  ASSERT_TRUE(info);
  for (auto line = info->read_line(30s); line; line = info->read_line(30s)) {
    const auto number = [&] { return std::stoi(line->substr(line->find(':') + 1)); };
    if (line->find("Absolute upper-left X:") != std::string::npos) left = number();
    if (line->find("Absolute upper-left Y:") != std::string::npos) top = number();
  }
  info->wait(30s);
  ASSERT_GE(left, 0);
  ASSERT_GE(top, 0);
  // The home screen's connect button, at (120, 440) of the window.
  constexpr unsigned long kAccent = 0xC2591B;
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::screen_pixel(x, left + 120, top + 440) == kAccent; }, 60s))
      << "no home screen at " << left << "," << top;

  const std::string artifacts = environment("KALONDRA_ARTIFACTS");
  if (!artifacts.empty()) {
    fs::create_directories(artifacts);
    const std::string shot = (fs::path(artifacts) / "windows-home-screen.png").string();
    auto import = ChildProcess::start({"import", "-display", x, "-window", "root", shot});
    ASSERT_TRUE(import);
    const auto status = import->wait(60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(fs::exists(shot));
  }

  // Closing the window as a window manager would ends the program with success.
  ASSERT_TRUE(testing::request_close(x, std::stoul(window)));
  const auto status = program->wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace kalondra
