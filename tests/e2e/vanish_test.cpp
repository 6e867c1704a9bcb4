// Devices that vanish without a word (SIGKILL: no connection close reaches the server) while a
// session streams: the real server with its own settings must drop them, reset their relays and
// tell their partners, within 20 seconds; a device that is merely quiet must stay registered.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "stage.h"

namespace kalondra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Stage;

constexpr auto kBound = 20s;
const std::string kPassword = "Clave-de-prueba";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::vector<std::string> client_args(const Stage& stage, const std::string& name) {
  return {KALONDRA_PROGRAM,
          "--no-window",
          "--insecure",
          "--server",
          stage.address(),
          "--identity",
          (stage.dir() / (name + ".json")).string()};
}

// A console viewer of the stage's host that has received its first frame.
std::optional<ChildProcess> streaming_viewer(Stage& stage) {
  auto argv = client_args(stage, "viewer");
  for (const std::string& a : {std::string("--connect"), stage.host_id(), std::string("--password"),
                               kPassword, std::string("--view"), (stage.dir() / "frames").string()})
    argv.push_back(a);
  auto viewer = ChildProcess::start(argv, {}, (stage.dir() / "viewer.err").string());
  if (!viewer || !viewer->read_until("primer fotograma", 60s)) return std::nullopt;
  return viewer;
}

// The look-up answer line for the stage's host ("encontrado ID: ..."), or nothing.
std::optional<std::string> look_up(Stage& stage) {
  auto argv = client_args(stage, "looker");
  argv.push_back("--lookup");
  argv.push_back(stage.host_id());
  auto looker = ChildProcess::start(argv, {}, (stage.dir() / "looker.err").string());
  if (!looker) return std::nullopt;
  auto line = looker->read_until("encontrado ", 30s);
  looker->wait(30s);
  return line;
}

class VanishTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& server_options = {}) {
    ASSERT_TRUE(stage_.start_server(server_options)) << "the server did not start";
    ASSERT_TRUE(stage_.start_host({"--test-pattern", "--password", kPassword}))
        << "the host did not register";
  }

  Stage stage_{"vanish"};
};

TEST_F(VanishTest, HostEndsItsSessionWhenTheViewerIsKilled) {
  start();
  auto viewer = streaming_viewer(stage_);
  ASSERT_TRUE(viewer) << file_text(stage_.dir() / "viewer.err");

  viewer->stop(SIGKILL);
  const auto killed = Clock::now();
  const auto host_err = stage_.dir() / "host.err";
  const bool told = testing::eventually(
      [&] { return file_text(host_err).find("la sesión con ") != std::string::npos; }, kBound,
      100ms);
  std::printf("sesión del anfitrión terminada %.1f s después de matar al visor\n",
              seconds_since(killed));
  EXPECT_TRUE(told) << file_text(host_err);
  EXPECT_NE(file_text(host_err).find("falló: "), std::string::npos) << file_text(host_err);
}

TEST_F(VanishTest, ViewerEndsAndTheHostIsOfflineWhenTheHostIsKilled) {
  start();
  auto viewer = streaming_viewer(stage_);
  ASSERT_TRUE(viewer) << file_text(stage_.dir() / "viewer.err");

  stage_.host().stop(SIGKILL);
  const auto killed = Clock::now();
  auto ended = viewer->wait(kBound);
  std::printf("visor terminado %.1f s después de matar al anfitrión\n", seconds_since(killed));
  ASSERT_TRUE(ended) << "the viewer is still running";
  EXPECT_TRUE(WIFEXITED(*ended)) << *ended;
  EXPECT_TRUE(viewer->read_until("la sesión terminó: ", 5s));

  // The server marks the host offline when it drops the host's connection, the moment it resets
  // the relay: the first look-ups from now on must say so. A look-up is a whole program run
  // (start, register, ask), so it gets a generous time of its own.
  std::optional<std::string> answer;
  const bool offline = testing::eventually(
      [&] {
        answer = look_up(stage_);
        return answer && *answer == "encontrado " + stage_.host_id() + ": desconectado";
      },
      30s, 200ms);
  std::printf("búsqueda «desconectado» %.1f s después de matar al anfitrión\n",
              seconds_since(killed));
  EXPECT_TRUE(offline) << answer.value_or("(sin respuesta)");
}

// The server drops silent devices after 2 s here, and the host's own heartbeat comes only every
// 20 s: the server's PINGs alone keep the idle host registered through six of its timeouts.
TEST_F(VanishTest, QuietHostStaysRegistered) {
  start({"--idle-timeout", "2", "--keep-alive", "1"});
  std::this_thread::sleep_for(12s);
  auto answer = look_up(stage_);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("encontrado " + stage_.host_id() + ": en línea desde "))
      << *answer;
  EXPECT_FALSE(stage_.host().wait(0ms)) << "the host ended";
}

}  // namespace
}  // namespace kalondra
