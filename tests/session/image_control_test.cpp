// The image control between two of our own ends: the host's checks of what the viewer asks, its
// source that applies a preset or a monitor, and both sessions over an in-memory pipe with the
// feature on and off. The monitors are fake sources of different sizes and the test pattern.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "access/access.h"
#include "capture/test_pattern.h"
#include "features/features.h"
#include "media/records.h"
#include "media/vp9.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/host_session.h"
#include "session/image_control_host.h"
#include "session/input_record.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using media::ImagePreset;
using ::testing::HasSubstr;
using namespace kalondra::testing;
using namespace std::chrono_literals;

// Fake time for the host's limit on changes.
struct Clock {
  std::chrono::steady_clock::time_point now{};
  void advance(std::chrono::milliseconds by) { now += by; }
};

// Two monitors: a wide strip and the test pattern.
const std::vector<capture::DisplayInfo> kMonitors = {{1, 1600, 16, true}, {2, 1280, 720, false}};

struct Opened {
  std::mutex mutex;
  std::vector<std::size_t> indices;
};

MonitorOpener opener(std::shared_ptr<Opened> opened, bool broken = false) {
  return [opened, broken](std::size_t index) -> Result<std::unique_ptr<capture::FrameSource>> {
    {
      std::lock_guard lock(opened->mutex);
      opened->indices.push_back(index);
    }
    if (broken) return fail("la pantalla se fue");
    if (index == 0) return std::make_unique<FakeFrameSource>(1600, 16);
    return std::make_unique<capture::TestPattern>();
  };
}

std::optional<media::ImageState> state_of(const std::optional<Bytes>& record) {
  if (!record) return std::nullopt;
  auto state = media::read_image_state(*record);
  EXPECT_TRUE(state) << state.error().one_line();
  if (!state) return std::nullopt;
  return *state;
}

TEST(ImageControlTest, IgnoresWhatItCannotApplyWithOneLineEach) {
  ConsoleRecorder console;
  auto clock = std::make_shared<Clock>();
  auto opened = std::make_shared<Opened>();
  ImageControlSetup setup;
  setup.monitors = kMonitors;
  setup.open_monitor = opener(opened);
  setup.err = console.console().err;
  setup.now = [clock] { return clock->now; };
  auto control = std::make_shared<ImageControl>(setup);
  auto source = control->wrap_source(std::make_unique<FakeFrameSource>(1600, 16));

  struct Step {
    const char* what;
    Bytes record;
    std::chrono::milliseconds after;  // since the step before
    const char* line;                 // empty: no line
  };
  const std::vector<Step> steps = {
      {"unknown preset",
       {24, 1, 3},
       0ms,
       "petición de imagen ignorada: ajuste de imagen desconocido: 3\n"},
      {"index out of range",
       {24, 2, 2},
       0ms,
       "petición de imagen ignorada: no hay pantalla 2: el equipo ofrece 2\n"},
      {"truncated", {24, 1}, 0ms, "petición de imagen ignorada: petición de imagen de 2 bytes\n"},
      {"what is in force already", {24, 1, 1}, 0ms, ""},
      {"a change", {24, 1, 2}, 0ms, ""},
      {"the same again", {24, 1, 2}, 10ms, ""},
      {"another change too soon",
       {24, 1, 0},
       100ms,
       "petición de imagen ignorada: cambios demasiado seguidos\n"},
      {"and another: no second line", {24, 2, 1}, 100ms, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string before = console.err();
    clock->advance(step.after);
    control->on_request(step.record);
    EXPECT_EQ(console.err().substr(before.size()), step.line);
  }
  ASSERT_TRUE(source->next_frame());
  auto state = state_of(control->take_changed_state());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preset, ImagePreset::Fast);
  EXPECT_EQ(state->monitor, 0);
  EXPECT_EQ(control->take_changed_state(), std::nullopt) << "once per change";
  EXPECT_TRUE(opened->indices.empty()) << "the monitor asked too soon was never opened";

  // Once the gap has passed a change goes through again.
  clock->advance(400ms);
  control->on_request(Bytes{24, 2, 1});
  EXPECT_THAT(console.err(), Not(HasSubstr("pantalla 1:")));
  ASSERT_TRUE(source->next_frame());
  state = state_of(control->take_changed_state());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->monitor, 1);
  EXPECT_EQ(opened->indices, std::vector<std::size_t>{1});
}

// A source whose images are numbered in their first byte; notes being released.
class NumberedSource final : public capture::FrameSource {
 public:
  explicit NumberedSource(std::shared_ptr<bool> released) : released_(std::move(released)) {}
  ~NumberedSource() override { *released_ = true; }
  Result<std::optional<capture::RawFrame>> next_frame() override {
    capture::RawFrame frame = fake_frame(8, 4, 0);
    frame.pixels[0] = next_++;
    return std::optional<capture::RawFrame>(std::move(frame));
  }
  capture::DisplayInfo info() const override { return {7, 8, 4, true}; }

 private:
  std::shared_ptr<bool> released_;
  std::uint8_t next_ = 0;
};

TEST(ImageControlTest, APresetShowsTheLastImageAgainAndAMonitorReplacesTheCapture) {
  auto opened = std::make_shared<Opened>();
  std::vector<capture::DisplayInfo> shown;
  ImageControlSetup setup;
  setup.monitors = kMonitors;
  setup.open_monitor = opener(opened);
  setup.min_gap = 0ms;
  setup.quality = 75;
  setup.max_width = 1920;
  auto control = std::make_shared<ImageControl>(setup);
  control->set_monitor_listener([&](const capture::DisplayInfo& info) { shown.push_back(info); });
  int wakes = 0;
  control->set_waker([&] { ++wakes; });
  auto released = std::make_shared<bool>(false);
  auto source = control->wrap_source(std::make_unique<NumberedSource>(released));

  auto first = source->next_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->pixels[0], 0);
  source->give_back(std::move((*first)->pixels));
  EXPECT_EQ(control->encoder()->get().second, (media::EncoderChoice{75, 1920, 8, 0}));

  control->on_request(Bytes{24, 1, 0});  // "Nítida"
  EXPECT_EQ(wakes, 1);
  auto again = source->next_frame();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->pixels[0], 0) << "the same image, now under the new preset";
  EXPECT_EQ(control->encoder()->get().second, (media::EncoderChoice{90, 0, 7, 0}));
  source->give_back(std::move((*again)->pixels));
  auto next = source->next_frame();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->pixels[0], 1) << "then the source's next image";

  control->on_request(Bytes{24, 2, 1});
  EXPECT_FALSE(*released);
  auto switched = source->next_frame();
  EXPECT_TRUE(*released) << "the old capture stops once the new one is in force";
  ASSERT_TRUE(switched && *switched);
  EXPECT_EQ((*switched)->width, capture::TestPattern::kWidth);
  EXPECT_EQ(source->info(), capture::TestPattern().info());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], capture::TestPattern().info());
  auto state = state_of(control->take_changed_state());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state,
            (media::ImageState{ImagePreset::Sharp,
                               1,
                               {{"Pantalla 1 (principal)", 1600, 16}, {"Pantalla 2", 1280, 720}}}));
}

TEST(ImageControlTest, AMonitorThatDoesNotOpenLeavesTheOneInForce) {
  ConsoleRecorder console;
  auto opened = std::make_shared<Opened>();
  ImageControlSetup setup;
  setup.monitors = kMonitors;
  setup.open_monitor = opener(opened, true);
  setup.err = console.console().err;
  auto control = std::make_shared<ImageControl>(setup);
  auto released = std::make_shared<bool>(false);
  auto source = control->wrap_source(std::make_unique<NumberedSource>(released));
  control->on_request(Bytes{24, 2, 1});
  auto frame = source->next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width, 8u);
  EXPECT_FALSE(*released);
  EXPECT_EQ(control->take_changed_state(), std::nullopt);
  EXPECT_EQ(console.err(), "no se pudo cambiar a la pantalla 2: la pantalla se fue\n");
}

features::Agreement agreed(features::Side side, features::List names) {
  return features::agree(names, names, side);
}

// What a scripted viewer saw of the host's stream.
struct Seen {
  std::vector<Bytes> records;  // every one, in order
  // Sizes of the frames, with the index of the last state record before each.
  struct Frame {
    std::uint16_t width, height;
    bool keyframe;
  };
  std::vector<Frame> frames;
};

// A scripted viewer of a real host: it asks for "Rápida" after the first frame, for the second
// monitor two frames after that preset is in force, and moves the pointer two frames after the
// monitor is; it leaves three frames later (or after 300 frames).
struct Script {
  features::List features = {std::string(features::kImageControl)};
  bool control = true;
  bool send_anyway = false;  // the requests also when the feature is off
};

struct HostRun {
  Seen seen;
  ConsoleRecorder console;
  std::shared_ptr<InjectionLog> log = std::make_shared<InjectionLog>();
  std::vector<capture::DisplayInfo> injectors_for;
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  std::shared_ptr<bool> first_released = std::make_shared<bool>(false);
};

void run_scripted(const Script& script, HostRun& run) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  std::mutex injectors_mutex;
  HostSessionHooks hooks;
  hooks.console = run.console.console();
  hooks.image_change_gap = 0ms;
  hooks.make_injector =
      [&](const capture::DisplayInfo& info) -> Result<std::unique_ptr<input::Injector>> {
    std::lock_guard lock(injectors_mutex);
    run.injectors_for.push_back(info);
    return std::make_unique<RecordingInjector>(run.log);
  };
  auto settings = host_settings(
      "visor-7", std::make_unique<FakeFrameSource>(1600, 16, std::nullopt, run.first_released),
      "secreto", script.control, 100, 0, 75, "boleto-1",
      agreed(features::Side::Callee, script.features));
  settings.monitors = kMonitors;
  settings.open_monitor = opener(run.opened);
  asio::co_spawn(io, serve_host_session(protocol::MsgStream(host_end), std::move(settings), hooks),
                 asio::detached);
  asio::co_spawn(
      io,
      [&, viewer_end = viewer_end]() -> Task<void> {
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(viewer_end), viewer_identity(), public_key_text(*host_identity()),
            "boleto-1", secure::Role::Caller, {},
            agreed(features::Side::Caller, script.features).binding);
        if (!channel) {
          ADD_FAILURE() << channel.error().one_line();
          co_return;
        }
        if (auto ok = co_await access::request_access(*channel, "secreto"); !ok) {
          ADD_FAILURE() << ok.error().one_line();
          co_return;
        }
        // 0: the first frame asks for "Rápida"; 1: until it is in force; 2: two frames on, the
        // second monitor; 3: until it is in force; 4: two frames on, a pointer move; 5: three
        // frames on, the viewer leaves. Without the feature a step waits three frames instead of
        // its state record.
        const bool feature = !script.features.empty();
        const bool asking = feature || script.send_anyway;
        int step = 0;
        int since = 0;  // frames since the step began
        auto next_step = [&] {
          ++step;
          since = 0;
        };
        for (int left = 300; left > 0; --left) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) break;
          run.seen.records.push_back(*plain);
          const std::uint8_t kind = plain->empty() ? 0 : (*plain)[0];
          if (kind == media::kImageStateKind) {
            auto state = media::read_image_state(*plain);
            if (state && ((step == 1 && state->preset == ImagePreset::Fast) ||
                          (step == 3 && state->monitor == 1))) {
              next_step();
            }
            continue;
          }
          if (kind == 1) {
            auto frame = media::parse_record(*plain);
            const auto& f = std::get<media::FrameRecord>(*frame);
            run.seen.frames.push_back({f.width, f.height, true});
          } else if (kind == media::kVp9FrameKind) {
            auto frame = media::parse_vp9_record(*plain);
            run.seen.frames.push_back({frame->width, frame->height, frame->keyframe});
          } else {
            continue;  // exact tiles
          }
          ++since;
          std::optional<Bytes> out;
          if (step == 0 && asking) {
            out = media::encode_image_request(media::PresetChoice{ImagePreset::Fast});
            next_step();
          } else if (step == 0 || ((step == 1 || step == 3) && !feature && since == 3)) {
            next_step();
          } else if (step == 2 && since == 2) {
            if (asking) out = media::encode_image_request(media::MonitorChoice{1});
            next_step();
          } else if (step == 4 && since == 2) {
            out = encode_input_record(input::Move{100, 200});
            next_step();
          } else if (step == 5 && since == 3) {
            break;
          }
          if (out && !co_await secure::send_record(*channel, *out)) break;
        }
        viewer_end->reset();
      },
      asio::detached);
  io.run();
}

TEST(ImageControlSessionTest, TheHostAppliesAPresetAndAMonitorMidSession) {
  for (const bool vp9 : {false, true}) {
    SCOPED_TRACE(vp9 ? "VP9" : "JPEG");
    Script script;
    if (vp9) script.features.push_back(std::string(features::kVp9));
    HostRun run;
    run_scripted(script, run);

    ASSERT_FALSE(run.seen.records.empty());
    auto first = media::read_image_state(run.seen.records.front());
    ASSERT_TRUE(first) << "the state comes before the first frame";
    EXPECT_EQ(*first, (media::ImageState{
                          ImagePreset::Balanced,
                          0,
                          {{"Pantalla 1 (principal)", 1600, 16}, {"Pantalla 2", 1280, 720}}}));
    // Every frame has the size of the state record before it: the host's own settings (no
    // limit), then "Rápida" (at most 1280 wide), then the test pattern's monitor.
    std::pair<std::uint16_t, std::uint16_t> expected{1600, 16};
    bool after_change = true;
    int states = 0;
    std::size_t frames = 0;
    for (const auto& record : run.seen.records) {
      if (record[0] == media::kImageStateKind) {
        auto state = media::read_image_state(record);
        ASSERT_TRUE(state);
        ++states;
        if (state->preset == ImagePreset::Fast) expected = {1280, 12};
        if (state->monitor == 1) expected = {1280, 720};
        after_change = true;
        continue;
      }
      if (record[0] != 1 && record[0] != media::kVp9FrameKind) continue;
      const auto& frame = run.seen.frames[frames++];
      EXPECT_EQ(std::make_pair(frame.width, frame.height), expected) << "frame " << frames;
      if (after_change) {
        EXPECT_TRUE(frame.keyframe) << "a new encoder starts with a keyframe";
      }
      after_change = false;
    }
    EXPECT_EQ(states, 3);
    ASSERT_GT(frames, 5u);
    EXPECT_EQ(run.seen.frames.back().width, 1280);
    EXPECT_EQ(run.seen.frames.back().height, 720);

    EXPECT_TRUE(*run.first_released);
    EXPECT_EQ(run.opened->indices, std::vector<std::size_t>{1});
    // The pointer follows the monitor: a second injector, made for the test pattern.
    ASSERT_TRUE(run.log->wait_for(1, 5s));
    EXPECT_EQ(run.log->events().front(), (input::InputEvent{input::Move{100, 200}}));
    ASSERT_EQ(run.injectors_for.size(), 2u);
    EXPECT_EQ(run.injectors_for[0].width, 1600u);
    EXPECT_EQ(run.injectors_for[1], capture::TestPattern().info());
    EXPECT_THAT(run.console.err(), Not(HasSubstr("imagen")));
    EXPECT_THAT(run.console.out(),
                HasSubstr("el otro equipo elige la imagen «Rápida»\n"
                          "el otro equipo pasa a ver la pantalla 0 — 1280x720 (principal)\n"));
  }
}

TEST(ImageControlSessionTest, WithoutTheFeatureTheHostSendsNothingNewAndIgnoresRequests) {
  for (const bool control : {true, false}) {
    SCOPED_TRACE(control ? "with control" : "without control");
    Script script;
    script.features = {};
    script.control = control;
    script.send_anyway = true;
    HostRun run;
    run_scripted(script, run);
    ASSERT_GT(run.seen.records.size(), 8u);
    for (const auto& record : run.seen.records) {
      EXPECT_EQ(record[0], 1) << "only the common protocol's frame records";
    }
    for (const auto& frame : run.seen.frames) {
      EXPECT_EQ(std::make_pair(frame.width, frame.height),
                (std::pair<std::uint16_t, std::uint16_t>{1600, 16}));
    }
    EXPECT_TRUE(run.opened->indices.empty());
    EXPECT_EQ(run.injectors_for.size(), control ? 1u : 0u);
    EXPECT_THAT(run.console.err(), Not(HasSubstr("imagen")));
  }
}

// What the window of a viewer test saw.
struct Bar {
  std::mutex mutex;
  std::vector<media::ImageState> states;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pictures;
};

TEST(ImageControlSessionTest, TheViewersChoicesReachTheHostAndItsBarFollows) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  const features::List names = {std::string(features::kImageControl)};
  ConsoleRecorder host_console, viewer_console;
  HostSessionHooks hooks;
  hooks.console = host_console.console();
  hooks.image_change_gap = 0ms;
  auto settings =
      host_settings("visor-7", std::make_unique<FakeFrameSource>(1600, 16), "secreto", false, 100,
                    0, 75, "boleto-1", agreed(features::Side::Callee, names));
  settings.monitors = kMonitors;
  settings.open_monitor = opener(std::make_shared<Opened>());
  asio::co_spawn(io, serve_host_session(protocol::MsgStream(host_end), std::move(settings), hooks),
                 asio::detached);

  auto bar = std::make_shared<Bar>();
  auto choices = make_unbounded_channel<media::ImageRequest>(io.get_executor());
  auto chooser = std::make_shared<ChannelSender<media::ImageRequest>>(std::move(choices.sender));
  ViewerWindow window;
  window.put_frame = [bar](Picture p) {
    std::lock_guard lock(bar->mutex);
    bar->pictures.emplace_back(p.width, p.height);
  };
  // The window goes once it shows the second monitor's picture.
  window.wake_new_frame = [bar] {
    std::lock_guard lock(bar->mutex);
    return bar->states.empty() || bar->states.back().monitor != 1 ||
           bar->pictures.back().second != 720;
  };
  // The user picks "Rápida" once the bar offers it, then the second monitor.
  window.show_image_state = [bar, chooser](media::ImageState state) {
    std::lock_guard lock(bar->mutex);
    if (bar->states.empty()) chooser->send(media::PresetChoice{ImagePreset::Fast});
    if (state.preset == ImagePreset::Fast && state.monitor == 0)
      chooser->send(media::MonitorChoice{1});
    bar->states.push_back(std::move(state));
  };
  window.image_requests = std::move(choices.receiver);
  auto viewer = asio::co_spawn(
      io,
      [&]() -> Task<Result<ViewerEnd>> {
        auto viewing = viewer_settings("secreto", std::nullopt, 0, "boleto-1",
                                       agreed(features::Side::Caller, names));
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(viewing),
                                        std::move(window), viewer_console.console());
        chooser->close();
        viewer_end->reset();  // the host's next send fails
        co_return result;
      },
      asio::use_future);
  io.run();

  auto result = viewer.get();
  ASSERT_TRUE(result) << result.error().one_line();
  ASSERT_EQ(bar->states.size(), 3u);
  EXPECT_EQ(bar->states[0].preset, ImagePreset::Balanced);
  EXPECT_EQ(bar->states[0].monitors.size(), 2u);
  EXPECT_EQ(bar->states[1].preset, ImagePreset::Fast);
  EXPECT_EQ(bar->states[2].monitor, 1);
  EXPECT_EQ(bar->pictures.front(), (std::pair<std::uint32_t, std::uint32_t>{1600, 16}));
  EXPECT_NE(std::find(bar->pictures.begin(), bar->pictures.end(),
                      std::pair<std::uint32_t, std::uint32_t>{1280, 12}),
            bar->pictures.end());
  EXPECT_EQ(bar->pictures.back(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(viewer_console.err(), "");
  EXPECT_THAT(host_console.err(), Not(HasSubstr("imagen")));
}

TEST(ImageControlSessionTest, AViewerWithoutTheFeatureSendsNoChoice) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  std::vector<Bytes> received;
  // A host of the common protocol: three frames, then it reads what the viewer sends.
  asio::co_spawn(
      io,
      [&, host_end = host_end]() -> Task<void> {
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(host_end), host_identity(), public_key_text(*viewer_identity()),
            "boleto-1", secure::Role::Callee, {}, "");
        if (!channel) co_return;
        if (!co_await access::grant_access(*channel, "secreto")) co_return;
        for (std::uint64_t i = 0; i < 3; ++i) {
          auto frame = media::encode_frame(fake_frame(16, 8, i), 75, 0);
          if (!frame || !co_await secure::send_record(*channel, *frame)) co_return;
        }
        for (;;) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) co_return;
          received.push_back(std::move(*plain));
        }
      },
      asio::detached);

  auto choices = make_unbounded_channel<media::ImageRequest>(io.get_executor());
  choices.sender.send(media::PresetChoice{ImagePreset::Fast});
  choices.sender.send(media::MonitorChoice{0});
  auto input = make_input_channel(io.get_executor());
  input.sender.send(input::Move{1, 2});
  bool shown_state = false;
  ConsoleRecorder console;
  ViewerWindow window;
  window.put_frame = [](Picture) {};
  window.wake_new_frame = [] { return true; };
  window.input = std::move(input.receiver);
  window.show_image_state = [&](media::ImageState) { shown_state = true; };
  window.image_requests = std::move(choices.receiver);
  auto viewer = asio::co_spawn(
      io,
      [&]() -> Task<Result<ViewerEnd>> {
        auto settings = viewer_settings("secreto", std::nullopt, 3);
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                        std::move(window), console.console());
        input.sender.close();
        choices.sender.close();
        co_return result;
      },
      asio::use_future);
  io.run();
  auto result = viewer.get();
  ASSERT_TRUE(result) << result.error().one_line();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], encode_input_record(input::Move{1, 2}));
  EXPECT_FALSE(shown_state);
}

}  // namespace
}  // namespace kalondra::session
