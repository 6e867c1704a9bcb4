#include "media/producer.h"

#include <gtest/gtest.h>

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
      {0, 1s}, {1, 1s}, {2, 500ms}, {3, 333'333us}, {7, 142'857us}, {10, 100ms}, {60, 16'666us},
      {1'000'000, 1us}, {2'000'000, 0us},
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
            [this](const std::string& line) { reports.push_back(line); }};
  }
};

RawFrame small_frame() {
  return {Bytes(16 * 8 * 4, 128), 16 * 4, 16, 8};
}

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
      case Step::Nothing: return std::optional<RawFrame>{};
      case Step::Frame: return std::optional<RawFrame>{small_frame()};
      case Step::BadFrame: return std::optional<RawFrame>{RawFrame{}};
      case Step::Failure: break;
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
  ProducerConfig config{interval, std::make_unique<ScriptedSource>(clock, script, released),
                        std::move(sender), 1920, 75, {}};
  run_producer(std::move(config), clock.hooks());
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
  const ProducerRun run = run_script(
      {{Step::Frame}, {Step::BadFrame}, {Step::Frame}, {Step::Failure}, {Step::Frame}});
  EXPECT_EQ(run.reports,
            (std::vector<std::string>{
                "comprimiendo fotograma: fotograma de tamaño cero",
                "capturando pantalla: duplicando la salida: acceso denegado",
            }));
  EXPECT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.sleeps.size(), 3u);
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
    run_producer({0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender), 1920, 75, {}},
                 clock.hooks());
    EXPECT_EQ(calls, 0);
  }
  {  // gone while a frame is taken: its send is refused and ends the producer
    auto queue = make_record_queue(context.get_executor());
    auto leave = [&receiver = queue.receiver] { receiver.close(); };
    run_producer({0ns, std::make_unique<EndlessSource>(calls, true, leave),
                  std::move(queue.sender), 1920, 75, {}},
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
      {1h, std::make_unique<EndlessSource>(calls, false), std::move(queue.sender), 1920, 75, {}});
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
      {0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender), 1920, 75, {}});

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
      {0ns, std::make_unique<EndlessSource>(calls), std::move(queue.sender), 1920, 75, {}});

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

}  // namespace
}  // namespace kalondra::media
