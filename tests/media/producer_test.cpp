#include "media/producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "media/queue_support.h"
#include "media/records.h"

namespace kalondra::media {
namespace {

using namespace std::chrono_literals;
using capture::RawFrame;
using testing::receive_now;
using Bytes = std::vector<std::uint8_t>;

TEST(IntervalFromFps, OneSecondBelowTwoThenTruncatedMicroseconds) {
  const std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
      {0, 1s},     {1, 1s},        {2, 500ms},       {3, 333'333us},   {7, 142'857us},
      {10, 100ms}, {60, 16'666us}, {1'000'000, 1us}, {2'000'000, 0us},
  };
  for (const auto& [fps, interval] : cases) EXPECT_EQ(interval_from_fps(fps), interval) << fps;
}

// Virtual time: only the source's "work" and the producer's sleeps move it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> reports;

  ProducerHooks hooks() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds d) {
              sleeps.push_back(d);
              now += d;
            },
            [this](const std::string& line) { reports.push_back(line); },
            {}};
  }
};

ProducerConfig make_config(std::chrono::nanoseconds interval,
                           std::unique_ptr<capture::FrameSource> source, RecordSender queue) {
  ProducerConfig config;
  config.interval = interval;
  config.source = std::move(source);
  config.queue = std::move(queue);
  return config;
}

RawFrame small_frame() { return {Bytes(16 * 8 * 4, 128), 16 * 4, 16, 8}; }

struct Step {
  enum Kind { Nothing, Frame, BadFrame, Failure } kind;
  std::chrono::nanoseconds work{};
};

// Plays a script, then fails with "fin del guion" so that the producer ends.
class ScriptedSource final : public capture::FrameSource {
 public:
  ScriptedSource(FakeClock& clock, std::vector<Step> script, bool& released)
      : clock_(clock), script_(script.begin(), script.end()), released_(released) {}
  ~ScriptedSource() override { released_ = true; }

  Result<std::optional<RawFrame>> next_frame() override {
    if (script_.empty()) return fail("fin del guion");
    const Step step = script_.front();
    script_.pop_front();
    clock_.now += step.work;
    switch (step.kind) {
      case Step::Nothing:
        return std::optional<RawFrame>{};
      case Step::Frame:
        return std::optional<RawFrame>{small_frame()};
      case Step::BadFrame:
        return std::optional<RawFrame>{RawFrame{}};
      case Step::Failure:
        break;
    }
    return std::unexpected(Error("acceso denegado").context("duplicando la salida"));
  }
  capture::DisplayInfo info() const override { return {}; }

 private:
  FakeClock& clock_;
  std::deque<Step> script_;
  bool& released_;
};

struct ProducerRun {
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> reports;
  std::vector<Bytes> records;
};

// Runs the producer on this thread to its end, with room in the queue for every record.
ProducerRun run_script(std::vector<Step> script, std::chrono::nanoseconds interval = 100ms) {
  boost::asio::io_context context;
  auto [sender, receiver] = make_record_queue(context.get_executor(), 64);
  FakeClock clock;
  bool released = false;
  run_producer(make_config(interval, std::make_unique<ScriptedSource>(clock, script, released),
                           std::move(sender)),
               clock.hooks());
  EXPECT_TRUE(released) << "the producer releases its source when it ends";
  ProducerRun run{clock.sleeps, clock.reports, {}};
  while (auto record = receive_now(context, receiver)) run.records.push_back(*record);
  return run;  // the loop above ended: the producer closed the queue
}

TEST(FrameProducer, SleepsTheRestOfEachInterval) {
  using Ns = std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::vector<Ns> sleeps;
    std::size_t records;
  };
  const Case cases[] = {
      {"nothing new: a whole interval per cycle, nothing sent",
       {{Step::Nothing}, {Step::Nothing}, {Step::Nothing}},
       {100ms, 100ms, 100ms},
       0},
      {"frames taking part of the interval",
       {{Step::Frame, 30ms}, {Step::Frame, 99ms}, {Step::Nothing, 1ms}},
       {70ms, 1ms, 99ms},
       2},
      {"late and exactly-on-time cycles are followed at once, without catching up",
       {{Step::Frame, 250ms}, {Step::Frame, 100ms}, {Step::Frame, 10ms}},
       {90ms},
       3},
  };
  for (const Case& c : cases) {
    const ProducerRun run = run_script(c.script);
    EXPECT_EQ(run.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(run.records.size(), c.records) << c.what;
    for (const Bytes& record : run.records) {
      auto parsed = parse_record(record);
      ASSERT_TRUE(parsed);
      const auto& frame = std::get<FrameRecord>(*parsed);
      EXPECT_EQ(frame.width, 16);
      EXPECT_EQ(frame.height, 8);
    }
  }
}

TEST(FrameProducer, ReportsFailuresOnItsWay) {
  // A frame that cannot be encoded is dropped and the producer goes on; a source failure ends
  // it without a final sleep. Records already queued still reach the receiver.
  const ProducerRun run =
      run_script({{Step::Frame}, {Step::BadFrame}, {Step::Frame}, {Step::Failure}, {Step::Frame}});
  EXPECT_EQ(run.reports, (std::vector<std::string>{
                             "comprimiendo fotograma: fotograma de tamaño cero",
                             "capturando pantalla: duplicando la salida: acceso denegado",
                         }));
  EXPECT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.sleeps.size(), 3u);
}

// With an encoder set, it makes every record instead of JPEG, and its errors are reported as
// JPEG's are; without one, the records are encode_frame's, byte for byte.
TEST(FrameProducer, ASetEncoderTakesThePlaceOfJpeg) {
  struct Case {
    bool custom;
    std::vector<Bytes> records;
    std::vector<std::string> reports;
  };
  auto jpeg = encode_frame(small_frame(), 75, 1920);
  ASSERT_TRUE(jpeg);
  const Case cases[] = {
      {true,
       {{7, 1}, {7, 3}},
       {"comprimiendo fotograma: sin códec", "capturando pantalla: fin del guion"}},
      {false, {*jpeg, *jpeg, *jpeg}, {"capturando pantalla: fin del guion"}},
  };
  for (const Case& c : cases) {
    boost::asio::io_context context;
    auto [sender, receiver] = make_record_queue(context.get_executor(), 64);
    FakeClock clock;
    bool released = false;
    const std::vector<Step> script = {{Step::Frame}, {Step::Frame}, {Step::Frame}};
    ProducerConfig config = make_config(
        100ms, std::make_unique<ScriptedSource>(clock, script, released), std::move(sender));
    std::vector<RawFrame> seen;
    if (c.custom) {
      config.encode = [&seen](const RawFrame& frame) -> Result<Bytes> {
        seen.push_back(frame);
        if (seen.size() == 2) return fail("sin códec");
        return Bytes{7, static_cast<std::uint8_t>(seen.size())};
      };
    }
    run_producer(std::move(config), clock.hooks());
    std::vector<Bytes> records;
    while (auto record = receive_now(context, receiver)) records.push_back(*record);
    EXPECT_EQ(records, c.records) << c.custom;
    EXPECT_EQ(clock.reports, c.reports) << c.custom;
    EXPECT_EQ(seen.size(), c.custom ? 3u : 0u);
    for (const RawFrame& frame : seen) EXPECT_EQ(frame.pixels, small_frame().pixels);
  }
}

// Hands out frames (or, with `frames` false, never anything new), counting the calls; runs
// `on_call` first when given.
class EndlessSource final : public capture::FrameSource {
 public:
  explicit EndlessSource(std::atomic<int>& calls, bool frames = true,
                         std::function<void()> on_call = {})
      : calls_(calls), frames_(frames), on_call_(std::move(on_call)) {}
  Result<std::optional<RawFrame>> next_frame() override {
    if (on_call_) on_call_();
    ++calls_;
    if (!frames_) return std::optional<RawFrame>{};
    return std::optional<RawFrame>{small_frame()};
  }
  capture::DisplayInfo info() const override { return {}; }

 private:
  std::atomic<int>& calls_;
  bool frames_;
  std::function<void()> on_call_;
};

TEST(FrameProducer, EndsWhenTheReceiverIsGone) {
  boost::asio::io_context context;
  std::atomic<int> calls = 0;
  FakeClock clock;
  {  // gone before the producer starts: not a single image is taken
    auto queue = make_record_queue(context.get_executor());
    queue.receiver.close();
    run_producer(make_config(0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender)),
                 clock.hooks());
    EXPECT_EQ(calls, 0);
  }
  {  // gone while a frame is taken: its send is refused and ends the producer
    auto queue = make_record_queue(context.get_executor());
    auto leave = [&receiver = queue.receiver] { receiver.close(); };
    run_producer(make_config(0ns, std::make_unique<EndlessSource>(calls, true, leave),
                             std::move(queue.sender)),
                 clock.hooks());
    EXPECT_EQ(calls, 1);
  }
}

TEST(FrameProducer, LeavingReceiverCutsTheSleepShort) {
  // An unchanging screen never gives the producer a send to fail; the session leaving must
  // still end it, not an hour later.
  boost::asio::io_context context;
  auto queue = make_record_queue(context.get_executor());
  std::atomic<int> calls = 0;
  std::thread producer = start_producer(
      make_config(1h, std::make_unique<EndlessSource>(calls, false), std::move(queue.sender)));
  while (calls < 1) std::this_thread::sleep_for(1ms);
  queue.receiver.close();
  producer.join();
  EXPECT_EQ(calls, 1);
}

TEST(FrameProducer, WaitsForRoomAndStopsWhenTheSessionLeaves) {
  boost::asio::io_context context;
  auto queue = make_record_queue(context.get_executor());
  std::atomic<int> calls = 0;
  std::thread producer = start_producer(
      make_config(0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender)));

  // Two records fill the queue; no third image is taken while they wait, so that the next one
  // sent is a screen taken once there was room.
  while (calls < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // room for a wrong third pull
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(receive_now(context, queue.receiver));
  while (calls < 3) std::this_thread::sleep_for(1ms);

  queue.receiver.close();
  producer.join();  // returns only because the receiving side is gone
  EXPECT_LE(calls, 3);
}

TEST(FrameProducer, OnRequestEachImageIsTakenWhenTheRecordIsAskedFor) {
  boost::asio::io_context context;
  auto queue = make_requested_record_queue(context.get_executor());
  std::atomic<int> calls = 0;
  std::thread producer = start_producer(
      make_config(0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender)));

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 0) << "nothing is captured before the session asks";
  for (int round = 1; round <= 3; ++round) {
    // One request each round: a second one could come after the producer already answered the
    // first, and then rightly ask for another record.
    queue.receiver.request();
    while (calls < round) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a wrong extra pull
    EXPECT_EQ(calls, round) << "one image per request, none waiting ahead of the next request";
    ASSERT_TRUE(receive_now(context, queue.receiver));
  }

  queue.receiver.close();  // also ends a producer waiting for a request
  producer.join();
  EXPECT_EQ(calls, 3);
}

// A screen in virtual time whose changes appear at given moments, with a source that signals
// them: the source keeps only the newest image that appeared (as the capture's slot does), and
// notes when the producer took which image. Once nothing is left to happen and the producer
// waits for an image without a deadline, the source ends ("fin del guion").
struct VirtualScreen {
  struct Change {
    std::chrono::nanoseconds at;
    std::uint8_t image;
  };
  using Taken = std::pair<std::chrono::nanoseconds, std::uint8_t>;

  explicit VirtualScreen(std::vector<Change> script) : pending(script.begin(), script.end()) {}

  std::chrono::nanoseconds elapsed() const { return now - std::chrono::steady_clock::time_point{}; }

  // Moves virtual time to `until`, making every change due by then appear.
  void advance_to(std::chrono::steady_clock::time_point until) {
    while (!pending.empty() &&
           std::chrono::steady_clock::time_point{} + pending.front().at <= until) {
      waiting = pending.front().image;
      pending.pop_front();
      if (listener) listener();
    }
    if (until > now) now = until;
  }

  ProducerHooks hooks() {
    return {[this] { return now; }, [this](std::chrono::nanoseconds d) { advance_to(now + d); },
            [this](const std::string& line) { reports.push_back(line); },
            [this](std::chrono::steady_clock::time_point deadline) {
              ++frame_waits;
              if (!pending.empty()) {
                advance_to(std::min(deadline,
                                    std::chrono::steady_clock::time_point{} + pending.front().at));
              } else if (deadline != std::chrono::steady_clock::time_point::max()) {
                advance_to(deadline);
              } else {
                over = true;
              }
            }};
  }

  class Source final : public capture::FrameSource {
   public:
    explicit Source(VirtualScreen& screen) : screen_(screen) {}
    Result<std::optional<RawFrame>> next_frame() override {
      if (screen_.waiting) {
        const std::uint8_t image = *std::exchange(screen_.waiting, std::nullopt);
        screen_.taken.emplace_back(screen_.elapsed(), image);
        RawFrame frame = small_frame();
        std::fill(frame.pixels.begin(), frame.pixels.end(), image);
        return std::optional<RawFrame>(std::move(frame));
      }
      if (screen_.over) return fail("fin del guion");
      return std::optional<RawFrame>();
    }
    capture::DisplayInfo info() const override { return {}; }
    bool set_frame_listener(std::function<void()> listener) override {
      screen_.listener = std::move(listener);
      return true;
    }
    void give_back(std::vector<std::uint8_t> pixels) override {
      screen_.given_back += pixels.capacity() != 0;
    }

   private:
    VirtualScreen& screen_;
  };

  std::chrono::steady_clock::time_point now{};
  std::deque<Change> pending;
  std::optional<std::uint8_t> waiting;  // appeared, not taken yet
  bool over = false;
  std::function<void()> listener;
  std::vector<Taken> taken;
  std::vector<std::chrono::nanoseconds> stills;  // when on_still ran
  std::vector<std::string> reports;
  int frame_waits = 0;
  int given_back = 0;
};

struct ScreenRun {
  std::vector<VirtualScreen::Taken> taken;
  std::vector<std::chrono::nanoseconds> stills;
  std::size_t records = 0;
  int given_back = 0;
};

// Runs the producer over `script` at 100 ms per frame to the script's end, with room in the
// queue for every record. With `still_record` set, on_still runs after 300 ms and returns it
// twice per still spell, then nothing.
ScreenRun run_screen(std::vector<VirtualScreen::Change> script,
                     std::optional<std::optional<Bytes>> still_record = std::nullopt) {
  boost::asio::io_context context;
  auto [sender, receiver] = make_record_queue(context.get_executor(), 64);
  VirtualScreen screen(std::move(script));
  ProducerConfig config =
      make_config(100ms, std::make_unique<VirtualScreen::Source>(screen), std::move(sender));
  if (still_record) {
    config.still_after = 300ms;
    config.on_still = [&screen, record = *still_record, calls = 0]() mutable {
      screen.stills.push_back(screen.elapsed());
      return calls++ % 3 == 2 ? std::nullopt : record;
    };
  }
  run_producer(std::move(config), screen.hooks());
  EXPECT_EQ(screen.reports, std::vector<std::string>{"capturando pantalla: fin del guion"});
  EXPECT_FALSE(screen.listener) << "the producer leaves no listener behind";
  ScreenRun run{screen.taken, screen.stills, 0, screen.given_back};
  while (receive_now(context, receiver)) ++run.records;
  return run;
}

TEST(FrameProducer, ASignallingSourceIsTakenAtOnceAndAtMostOncePerInterval) {
  using Taken = VirtualScreen::Taken;
  struct Case {
    const char* what;
    std::vector<VirtualScreen::Change> script;
    std::vector<Taken> taken;
  };
  const Case cases[] = {
      {"a lone change is taken when it happens, not at a tick",
       {{0ms, 1}, {250ms, 2}, {420ms, 3}},
       {{0ms, 1}, {250ms, 2}, {420ms, 3}}},
      {"a change closer to the last frame than the interval waits for the interval",
       {{0ms, 1}, {30ms, 2}},
       {{0ms, 1}, {100ms, 2}}},
      {"of the changes within one interval, the newest is taken",
       {{0ms, 1}, {30ms, 2}, {60ms, 3}, {99ms, 4}},
       {{0ms, 1}, {100ms, 4}}},
      {"the interval counts from the last frame taken, not from a fixed tick",
       {{10ms, 1}, {150ms, 2}, {160ms, 3}, {170ms, 4}, {600ms, 5}},
       {{10ms, 1}, {150ms, 2}, {250ms, 4}, {600ms, 5}}},
  };
  for (const Case& c : cases) {
    const ScreenRun run = run_screen(c.script);
    EXPECT_EQ(run.taken, c.taken) << c.what;
    EXPECT_EQ(run.records, c.taken.size()) << c.what;
    EXPECT_EQ(run.given_back, static_cast<int>(c.taken.size()))
        << c.what << ": every image's buffer goes back to the source";
  }
}

TEST(FrameProducer, OnStillRunsAfterEachStillSpellUntilItHasNothingMore) {
  using Taken = VirtualScreen::Taken;
  using Ns = std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::vector<VirtualScreen::Change> script;
    std::optional<Bytes> still_record;
    std::vector<Ns> stills;
    std::vector<Taken> taken;
    std::size_t records;
  };
  const Case cases[] = {
      {"300 ms after each last image, its records until it has no more",
       {{0ms, 1}, {1000ms, 2}},
       Bytes{9},
       {300ms, 300ms, 300ms, 1300ms, 1300ms, 1300ms},
       {{0ms, 1}, {1000ms, 2}},
       6},
      {"nothing to send: asked once per spell",
       {{0ms, 1}, {1000ms, 2}},
       std::nullopt,
       {300ms, 1300ms},
       {{0ms, 1}, {1000ms, 2}},
       2},
      {"its records do not hold the next image back",
       {{0ms, 1}, {350ms, 2}},
       Bytes{9},
       {300ms, 300ms, 300ms, 650ms, 650ms, 650ms},
       {{0ms, 1}, {350ms, 2}},
       6},
      {"never while the screen keeps changing",
       {{0ms, 1}, {200ms, 2}, {400ms, 3}},
       Bytes{9},
       {700ms, 700ms, 700ms},
       {{0ms, 1}, {200ms, 2}, {400ms, 3}},
       5},
      {"nothing before the first image", {}, Bytes{9}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    const ScreenRun run = run_screen(c.script, c.still_record);
    EXPECT_EQ(run.stills, c.stills) << c.what;
    EXPECT_EQ(run.taken, c.taken) << c.what;
    EXPECT_EQ(run.records, c.records) << c.what;
  }
}

// Signals its images; hands out an image only after the test rang, nothing otherwise, and
// fails once told to end (after a ring too). Counts the calls.
class RingingSource final : public capture::FrameSource {
 public:
  Result<std::optional<RawFrame>> next_frame() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (ended_) return fail("pantalla perdida");
    if (!image_) return std::optional<RawFrame>();
    image_ = false;
    return std::optional<RawFrame>(small_frame());
  }
  capture::DisplayInfo info() const override { return {}; }
  bool set_frame_listener(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return true;
  }

  // A new image (or, with `end`, the end), announced to the listener as a capture thread would.
  void ring(bool end = false) {
    std::lock_guard lock(mutex_);
    (end ? ended_ : image_) = true;
    if (listener_) listener_();
  }
  // Waits until next_frame was called `count` times; the limit only guards against a hang.
  bool wait_calls(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> listener_;
  int calls_ = 0;
  bool image_ = false;
  bool ended_ = false;
};

TEST(FrameProducer, AStillScreenIsWaitedForNotPolled) {
  boost::asio::io_context context;
  auto queue = make_requested_record_queue(context.get_executor());
  auto owned = std::make_unique<RingingSource>();
  RingingSource& source = *owned;
  ProducerConfig config = make_config(1h, std::move(owned), std::move(queue.sender));
  config.on_still = [] { return std::optional<Bytes>(); };
  config.still_after = 1h;
  std::thread producer = start_producer(std::move(config));

  queue.receiver.request();
  ASSERT_TRUE(source.wait_calls(1));
  std::this_thread::sleep_for(20ms);  // room for a wrong second look
  EXPECT_EQ(source.calls(), 1) << "nothing new is asked for before the source rings";

  // At one frame per hour, the first change still goes at once.
  source.ring();
  ASSERT_TRUE(receive_now(context, queue.receiver));
  EXPECT_EQ(source.calls(), 2);

  // Waiting on a still screen, the producer ends when the session leaves.
  queue.receiver.request();
  queue.receiver.close();
  producer.join();
}

TEST(FrameProducer, TheSourcesEndWakesAProducerWaitingForAnImage) {
  boost::asio::io_context context;
  auto queue = make_requested_record_queue(context.get_executor());
  auto owned = std::make_unique<RingingSource>();
  RingingSource& source = *owned;
  std::vector<std::string> reports;
  ProducerHooks hooks = system_producer_hooks();
  hooks.report = [&reports](const std::string& line) { reports.push_back(line); };
  std::thread producer([config = make_config(1h, std::move(owned), std::move(queue.sender)),
                        hooks]() mutable { run_producer(std::move(config), std::move(hooks)); });
  queue.receiver.request();
  ASSERT_TRUE(source.wait_calls(1));
  source.ring(true);
  producer.join();
  EXPECT_EQ(reports, std::vector<std::string>{"capturando pantalla: pantalla perdida"});
  EXPECT_FALSE(receive_now(context, queue.receiver)) << "the queue ends with the producer";
}

}  // namespace
}  // namespace kalondra::media
