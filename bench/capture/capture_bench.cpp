// Screen capture cost on a private 1920x1080 Xvfb: from a change on screen to the image in the
// producer's hands (XDamage notice, MIT-SHM copy, conversion, hand-over), the CPU the process
// spends per captured image, the time from a change to the running frame producer taking its
// image, and the test pattern.

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/displays.h"
#include "capture/test_pattern.h"
#include "media/producer.h"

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
    const char* argv[] = {"Xvfb",      "-displayfd",   "3",          "-screen",
                          "0",         "1920x1080x24", "+extension", "RANDR",
                          "-nolisten", "tcp",          nullptr};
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
      // The server can miss a SIGTERM that lands just before it goes to sleep: repeated.
      for (int tick = 0;; ++tick) {
        const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
        if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
        if (tick % 100 == 0) ::kill(pid_, tick < 1000 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  Display* display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The capture of `xvfb`'s screen; nothing (the benchmark skipped, saying why) when it fails.
std::unique_ptr<FrameSource> open_capture(benchmark::State& state, const PrivateXvfb& xvfb) {
  if (!xvfb.display()) {
    state.SkipWithError("Xvfb did not start");
    return nullptr;
  }
  auto source = open_source({.test_pattern = false, .display = 0});
  if (!source) {
    state.SkipWithError(source.error().one_line().c_str());
    return nullptr;
  }
  return std::move(*source);
}

// For every iteration an 8x8 change on the root window, then the wait until the capture hands
// out its image (looking again after `poll`, or at once when 0); each buffer goes back to the
// source, as the producer gives it back. The process CPU seconds of the loop; nothing when it
// could not run.
std::optional<double> change_and_capture(benchmark::State& state, std::chrono::milliseconds poll) {
  PrivateXvfb xvfb;
  auto source = open_capture(state, xvfb);
  if (!source) return std::nullopt;
  auto wait_image = [&] {
    for (;;) {
      auto next = source->next_frame();
      if (!next) return false;
      if (*next) {
        source->give_back(std::move((*next)->pixels));
        return true;
      }
      if (poll.count() == 0) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(poll);
      }
    }
  };
  if (!wait_image()) {
    state.SkipWithError("no first image");
    return std::nullopt;
  }
  Display* d = xvfb.display();
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  unsigned long colour = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    XSetForeground(d, gc, ++colour & 0xFFFFFF);
    XFillRectangle(d, DefaultRootWindow(d), gc, 100, 100, 8, 8);
    XSync(d, False);
    if (!wait_image()) {
      state.SkipWithError("capture ended");
      break;
    }
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  XFreeGC(d, gc);
  return cpu;
}

void BM_ScreenChangeToImage(benchmark::State& state) {
  if (change_and_capture(state, std::chrono::milliseconds(0)))
    state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
BENCHMARK(BM_ScreenChangeToImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of the whole process (capture thread, hand-over, this thread's drawing and its waits in
// 1 ms steps) per captured 1920x1080 image.
void BM_CaptureCpuPerImage(benchmark::State& state) {
  if (auto cpu = change_and_capture(state, std::chrono::milliseconds(1))) {
    state.counters["cpu_ms_per_image"] =
        benchmark::Counter(*cpu * 1e3 / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_CaptureCpuPerImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes a screen source through, noting when the producer takes an image whose pixel at
// (100, 100) has the colour the benchmark is waiting for.
class WatchedSource final : public FrameSource {
 public:
  explicit WatchedSource(std::unique_ptr<FrameSource> inner) : inner_(std::move(inner)) {}

  kalondra::Result<std::optional<RawFrame>> next_frame() override {
    auto next = inner_->next_frame();
    if (next && *next) {
      const RawFrame& f = **next;
      const std::uint8_t* p = f.pixels.data() + 100 * f.stride + 100 * 4;
      const unsigned long rgb =
          (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
      std::lock_guard lock(mutex_);
      if (rgb == wanted_ && !taken_) {
        taken_ = std::chrono::steady_clock::now();
        seen_.notify_all();
      }
    }
    return next;
  }
  DisplayInfo info() const override { return inner_->info(); }
  bool set_frame_listener(std::function<void()> listener) override {
    return inner_->set_frame_listener(std::move(listener));
  }
  void give_back(std::vector<std::uint8_t> pixels) override {
    inner_->give_back(std::move(pixels));
  }

  void expect(unsigned long rgb) {
    std::lock_guard lock(mutex_);
    wanted_ = rgb;
    taken_.reset();
  }
  // When the image with the expected colour was taken; nothing after 5 s.
  std::optional<std::chrono::steady_clock::time_point> wait_taken() {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, std::chrono::seconds(5), [&] { return taken_.has_value(); });
    return taken_;
  }

 private:
  std::unique_ptr<FrameSource> inner_;
  std::mutex mutex_;
  std::condition_variable seen_;
  unsigned long wanted_ = ~0ul;
  std::optional<std::chrono::steady_clock::time_point> taken_;
};

// From an XFillRectangle to the frame producer (10 fps, records asked for as soon as the last
// one arrived) taking the image that shows it. Each change comes at a random moment after the
// screen was still for 100-200 ms.
void BM_ScreenChangeToProducer(benchmark::State& state) {
  PrivateXvfb xvfb;
  auto opened = open_capture(state, xvfb);
  if (!opened) return;
  Display* d = xvfb.display();
  auto watched = std::make_unique<WatchedSource>(std::move(opened));
  WatchedSource* source = watched.get();

  boost::asio::io_context context;
  auto queue = kalondra::media::make_requested_record_queue(context.get_executor());
  kalondra::media::ProducerConfig config;
  config.interval = kalondra::media::interval_from_fps(10);
  config.source = std::move(watched);
  config.queue = std::move(queue.sender);
  std::thread producer = kalondra::media::start_producer(std::move(config));
  boost::asio::co_spawn(
      context,
      [&receiver = queue.receiver]() -> boost::asio::awaitable<void> {
        for (;;) {
          receiver.request();
          if (!co_await receiver.receive()) co_return;
        }
      },
      boost::asio::detached);
  std::thread drain([&context] { context.run(); });

  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(100, 200);
  unsigned long colour = 0x10;
  double worst = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    colour = (colour + 0x010203) & 0xFFFFFF;
    source->expect(colour);
    const auto start = std::chrono::steady_clock::now();
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, 96, 96, 16, 16);
    XFlush(d);
    const auto taken = source->wait_taken();
    if (!taken) {
      state.SkipWithError("the change never reached the producer");
      break;
    }
    const double seconds = std::chrono::duration<double>(*taken - start).count();
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  XFreeGC(d, gc);
  state.counters["worst_ms"] = benchmark::Counter(worst * 1e3);
  // The draining task stays suspended on the stopped runtime, so that the receiving side is
  // closed while nothing else uses it; that ends the producer, which releases the source.
  context.stop();
  drain.join();
  queue.receiver.close();
  producer.join();
}
BENCHMARK(BM_ScreenChangeToProducer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);

void BM_TestPatternFrame(benchmark::State& state) {
  TestPattern pattern;
  for (auto _ : state) benchmark::DoNotOptimize(pattern.next_frame());
  state.SetBytesProcessed(state.iterations() * 1280LL * 720 * 4);
}
BENCHMARK(BM_TestPatternFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
