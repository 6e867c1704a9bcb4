// Screen capture cost on a private 1920x1080 Xvfb: from a change on screen to the image in the
// producer's hands (XDamage notice, MIT-SHM copy, conversion, hand-over), and the test pattern.

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/displays.h"
#include "capture/test_pattern.h"

extern char** environ;

namespace {

using namespace kalondra::capture;

// Starts Xvfb on a display number of its own choosing; kills only that process at the end.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                          "+extension", "RANDR", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char buf[32];
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) {
      name_ = ":" + number.substr(0, number.find('\n'));
      ::setenv("DISPLAY", name_.c_str(), 1);
      display_ = XOpenDisplay(name_.c_str());
    }
  }
  ~PrivateXvfb() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Display* display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

void BM_ScreenChangeToImage(benchmark::State& state) {
  PrivateXvfb xvfb;
  Display* d = xvfb.display();
  if (!d) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto source = open_source({.test_pattern = false, .display = 0});
  if (!source) {
    state.SkipWithError(source.error().one_line().c_str());
    return;
  }
  auto wait_image = [&] {
    for (;;) {
      auto next = (*source)->next_frame();
      if (!next) return false;
      if (*next) return true;
      std::this_thread::yield();
    }
  };
  if (!wait_image()) {
    state.SkipWithError("no first image");
    return;
  }
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  unsigned long colour = 0;
  for (auto _ : state) {
    XSetForeground(d, gc, ++colour & 0xFFFFFF);
    XFillRectangle(d, DefaultRootWindow(d), gc, 100, 100, 8, 8);
    XSync(d, False);
    if (!wait_image()) {
      state.SkipWithError("capture ended");
      break;
    }
  }
  XFreeGC(d, gc);
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
BENCHMARK(BM_ScreenChangeToImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestPatternFrame(benchmark::State& state) {
  TestPattern pattern;
  for (auto _ : state) benchmark::DoNotOptimize(pattern.next_frame());
  state.SetBytesProcessed(state.iterations() * 1280LL * 720 * 4);
}
BENCHMARK(BM_TestPatternFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
