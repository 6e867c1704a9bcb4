// The program asked to stop in the very first moments of a run (as soon as its own code holds the
// request back): it ends as a stop ends a run later, with the normal status, in the console and
// with its window.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>

#include "capture/xvfb.h"
#include "support/child_process.h"
#include "support/scratch.h"

namespace kalondra::main {
namespace {

using namespace std::chrono_literals;

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Starts the program, sends `signal` as soon as it holds it back and waits for the end.
void expect_clean_end(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                      int signal) {
  kalondra::testing::ScratchFolder home;
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  std::vector<std::string> argv{KALONDRA_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto err = home / "stderr";
  auto program = kalondra::testing::ChildProcess::start(argv, env, err.string());
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_until_blocking(signal, 30s));
  ASSERT_EQ(::kill(program->pid(), signal), 0);
  auto status = program->wait(60s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(exit_status(*status), 0) << kalondra::testing::read_text(err);
}

TEST(ProgramSignalsTest, AnEarlyStopRequestEndsAConsoleRunCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A server nobody answers at: the run is still trying to reach it when the request lands.
    expect_clean_end({"--no-window", "--server", "127.0.0.1:9"}, {}, signal);
  }
}

TEST(ProgramSignalsTest, AnEarlyStopRequestClosesTheWindow) {
  auto xvfb = kalondra::testing::Xvfb::start("1024x768x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
  expect_clean_end({"--server", "127.0.0.1:9"}, {{"DISPLAY", xvfb->name()}}, SIGTERM);
}

}  // namespace
}  // namespace kalondra::main
