// How runs end, with the real programs on loopback: every way a run ends closes its connections
// and ends its sessions, so the other end learns at once, nothing crashes on the way out, and a
// failure still reaches the log.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "capture/xvfb.h"
#include "stage.h"
#include "support/child_process.h"

namespace kalondra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// A console viewer of the stage's sharing program; its error stream goes to `err`.
std::optional<ChildProcess> start_viewer(testing::Stage& stage, const std::filesystem::path& err) {
  return ChildProcess::start({KALONDRA_PROGRAM, "--no-window", "--insecure", "--server",
                              stage.address(), "--identity", (stage.dir() / "viewer.json").string(),
                              "--connect", stage.host_id(), "--password", "ABC234"},
                             {}, err.string());
}

// Files of a program whose home is `home`, and nothing else of this machine's.
std::map<std::string, std::string> home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()}};
}

std::optional<std::filesystem::path> find_log(const std::filesystem::path& home) {
  if (!std::filesystem::exists(home)) return std::nullopt;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.path().filename() == "kalondra.log") return entry.path();
  }
  return std::nullopt;
}

// The server stops while the sharing program streams to a viewer: the sharing program ends
// with the reading error and its causes, writes its log and exits with 1. (The runtime used to
// be torn down under the streaming session, which died with SIGSEGV.)
TEST(RunEndTest, ServerStoppingUnderAStreamingHostIsReportedAndLogged) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::Stage stage("run-end-server");
    const auto home = stage.dir() / "home";
    ASSERT_TRUE(stage.start_server());
    ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234", "--fps", "30"},
                                 home_env(home)));
    auto viewer = start_viewer(stage, stage.dir() / "viewer.err");
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->read_until("primer fotograma", 60s));

    EXPECT_EQ(exit_status(stage.server().stop(SIGTERM)), 0);
    auto status = stage.host().wait(30s);
    ASSERT_TRUE(status) << "the sharing program did not end";
    EXPECT_EQ(exit_status(*status), 1);
    const std::string err = read_text(stage.dir() / "host.err");
    EXPECT_NE(err.find("Error: leyendo del servidor"), std::string::npos) << err;
    EXPECT_NE(err.find("Caused by:"), std::string::npos) << err;
    EXPECT_NE(err.find("detalles en "), std::string::npos) << err;
    auto log = find_log(home);
    ASSERT_TRUE(log) << err;
    EXPECT_NE(read_text(*log).find("leyendo del servidor"), std::string::npos);
    viewer->stop(SIGTERM);
  }
}

// A sharing program with its window, closed while someone views it: it ends its session and
// its connection and exits with 0; the viewer learns at once.
TEST(RunEndTest, WindowClosedWhileViewedEndsCleanly) {
  auto xvfb = testing::Xvfb::start("1024x768x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::Stage stage("run-end-window");
    ASSERT_TRUE(stage.start_server());
    auto host =
        ChildProcess::start({KALONDRA_PROGRAM, "--insecure", "--server", stage.address(),
                             "--identity", (stage.dir() / "host.json").string(), "--test-pattern",
                             "--password", "ABC234", "--fps", "30"},
                            {{"DISPLAY", xvfb->name()}}, (stage.dir() / "host.err").string());
    ASSERT_TRUE(host);
    auto registered = host->read_until("registrado como ", 60s);
    ASSERT_TRUE(registered);
    const std::string id = registered->substr(16, registered->find(' ', 16) - 16);
    auto viewer = ChildProcess::start(
        {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", stage.address(), "--identity",
         (stage.dir() / "viewer.json").string(), "--connect", id, "--password", "ABC234"},
        {}, (stage.dir() / "viewer.err").string());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->read_until("primer fotograma", 60s));

    // The window system's quit request: the event loop ends as it does for the close button.
    const int status = host->stop(SIGTERM);
    EXPECT_EQ(exit_status(status), 0) << read_text(stage.dir() / "host.err");
    EXPECT_TRUE(viewer->read_until("la sesión terminó", 30s));
    EXPECT_EQ(read_text(stage.dir() / "host.err").find("Error"), std::string::npos);
    viewer->stop(SIGTERM);
  }
}

// A viewer stopped as a user stops it (Ctrl-C) closes its connection: the sharing program's
// session ends at once, and ten viewers in a row all get a session (the server's limit of open
// tunnels per device is never reached by sessions that have ended).
TEST(RunEndTest, ViewersThatLeaveEndTheirSessionsAtOnce) {
  testing::Stage stage("run-end-viewers");
  ASSERT_TRUE(stage.start_server());
  ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234", "--fps", "30"}));
  const auto host_err = stage.dir() / "host.err";
  std::vector<double> seconds;
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    auto viewer = start_viewer(stage, stage.dir() / "viewer.err");
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->read_until("primer fotograma", 60s));
    const auto ended_before = read_text(host_err).size();
    const auto left = Clock::now();
    EXPECT_EQ(exit_status(viewer->stop(SIGINT)), 0);
    // The host reports the end of that session; far sooner than the idle timeout of 90 s that a
    // vanished peer would take.
    ASSERT_TRUE(testing::eventually(
        [&] {
          return read_text(host_err).find("la sesión con ", ended_before) != std::string::npos;
        },
        30s));
    seconds.push_back(std::chrono::duration<double>(Clock::now() - left).count());
  }
  std::string times;
  for (double s : seconds) times += " " + std::to_string(s);
  std::printf("host session ended after the viewer left, in seconds:%s\n", times.c_str());
}

// Ctrl-C on the sharing program ends it as a close does: success, and its viewer learns at once.
TEST(RunEndTest, InterruptedHostEndsItsSessionsAndSucceeds) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testing::Stage stage("run-end-interrupt");
    ASSERT_TRUE(stage.start_server());
    ASSERT_TRUE(stage.start_host({"--test-pattern", "--password", "ABC234", "--fps", "30"}));
    auto viewer = start_viewer(stage, stage.dir() / "viewer.err");
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->read_until("primer fotograma", 60s));
    EXPECT_EQ(exit_status(stage.host().stop(sig)), 0) << read_text(stage.dir() / "host.err");
    EXPECT_TRUE(viewer->read_until("la sesión terminó", 30s));
    auto status = viewer->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_status(*status), 0);
  }
}

// A --wait too long for the clock is no deadline at all (it used to end the run at once with
// "tiempo de espera agotado"); Ctrl-C ends such a run with success.
TEST(RunEndTest, AWaitBeyondTheClockNeverTimesOut) {
  testing::Stage stage("run-end-wait");
  ASSERT_TRUE(stage.start_server());
  auto run = ChildProcess::start(
      {KALONDRA_PROGRAM, "--no-window", "--insecure", "--server", stage.address(), "--identity",
       (stage.dir() / "waiter.json").string(), "--wait", "18446744073709551615"},
      {}, (stage.dir() / "waiter.err").string());
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->read_until("registrado como ", 60s));
  EXPECT_FALSE(run->read_line(3s)) << "the run printed more (a deadline?)";
  EXPECT_FALSE(run->wait(10ms));
  EXPECT_EQ(exit_status(run->stop(SIGINT)), 0);
}

}  // namespace
}  // namespace kalondra
