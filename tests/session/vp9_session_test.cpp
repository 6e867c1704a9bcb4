// The VP9 stream between two of our own ends, over an in-memory pipe: both real sessions, a
// still screen that becomes exact, keyframe requests from a scripted viewer, and a scripted host
// whose frames a viewer cannot decode. The feature lists are those the two ends agreed on.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "access/access.h"
#include "features/features.h"
#include "media/tiles.h"
#include "media/vp9.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/host_session.h"
#include "session/input_record.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kalondra::testing;
using namespace std::chrono_literals;

features::Agreement agreed(features::Side side, features::List peer = {"vp9"}) {
  return features::agree({"vp9"}, peer, side);
}

// fake_frame(0), (1), ... up to `images`, then nothing new (a still screen) until ended, then
// the source fails. Never signals: the producer asks once per interval.
class StillingSource final : public capture::FrameSource {
 public:
  StillingSource(std::uint32_t width, std::uint32_t height, std::uint64_t images,
                 std::shared_ptr<std::atomic<bool>> ended)
      : width_(width), height_(height), images_(images), ended_(std::move(ended)) {}
  Result<std::optional<capture::RawFrame>> next_frame() override {
    if (*ended_) return fail("pantalla perdida");
    if (given_ == images_) return std::optional<capture::RawFrame>();
    return std::optional<capture::RawFrame>(fake_frame(width_, height_, given_++));
  }
  capture::DisplayInfo info() const override { return {0, width_, height_, true}; }

 private:
  std::uint32_t width_, height_;
  std::uint64_t images_;
  std::uint64_t given_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// R,G,B of a BGRX image.
Bytes rgb_of(const capture::RawFrame& frame) {
  Bytes rgb;
  rgb.reserve(std::size_t{frame.width} * frame.height * 3);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.pixels.data() + y * frame.stride;
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      rgb.push_back(row[x * 4 + 2]);
      rgb.push_back(row[x * 4 + 1]);
      rgb.push_back(row[x * 4]);
    }
  }
  return rgb;
}

// What the window of a test keeps: every picture, from the decode thread.
struct Shown {
  std::mutex mutex;
  std::vector<Picture> pictures;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pictures.size();
  }
  std::optional<Bytes> last() {
    std::lock_guard lock(mutex);
    if (pictures.empty()) return std::nullopt;
    return pictures.back().rgb;
  }
};

// A window that keeps its pictures in `shown`.
ViewerWindow window_into(std::shared_ptr<Shown> shown, InputReceiver input) {
  return ViewerWindow{[shown](Picture p) {
                        std::lock_guard lock(shown->mutex);
                        shown->pictures.push_back(std::move(p));
                      },
                      [] { return true; }, std::move(input)};
}

TEST(Vp9SessionTest, BothEndsNameTheStreamAndAStillScreenBecomesTheHostsOwnPixels) {
  ScratchFolder temp;
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  ConsoleRecorder host_console, viewer_console;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  constexpr std::uint32_t kWidth = 150, kHeight = 90;  // grid of 3 x 2 tiles, partial ones
  const Bytes exact = rgb_of(fake_frame(kWidth, kHeight, 2));

  HostSessionHooks hooks;
  hooks.console = host_console.console();
  asio::co_spawn(
      io,
      serve_host_session(
          protocol::MsgStream(host_end),
          host_settings("visor-7", std::make_unique<StillingSource>(kWidth, kHeight, 3, ended),
                        "secreto", false, 100, 0, 40, "boleto-1", agreed(features::Side::Callee)),
          hooks),
      asio::detached);

  auto shown = std::make_shared<Shown>();
  auto channel = make_input_channel(io.get_executor());
  ViewerWindow window = window_into(shown, std::move(channel.receiver));
  // The host's screen ends once the viewer shows the host's exact pixels (or after 20 s).
  asio::steady_timer poll(io);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 2000 && shown->last() != exact; ++i) {
          poll.expires_after(10ms);
          co_await poll.async_wait(asio::use_awaitable);
        }
        *ended = true;
      },
      asio::detached);
  auto viewer = asio::co_spawn(
      io,
      [&]() -> Task<Result<ViewerEnd>> {
        auto settings =
            viewer_settings("secreto", temp.path(), 0, "boleto-1", agreed(features::Side::Caller));
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                        std::move(window), viewer_console.console());
        channel.sender.close();  // the window can no longer send input
        co_return result;
      },
      asio::use_future);
  io.run();

  auto result = viewer.get();
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(shown->last(), exact) << "a still screen ends exact, tiles over the lossy picture";
  EXPECT_GT(shown->count(), 3u) << "the exact tiles showed the last picture again";
  EXPECT_THAT(without_watch_lines(host_console.out()),
              HasSubstr("compartiendo 150x90 a 100 fps\nimagen: VP9\n"));
  const std::string out = without_code_line(viewer_console.out());
  EXPECT_THAT(out, HasSubstr("esperando pantalla\nimagen: VP9\nprimer fotograma: 150x90\n"));
  // Only decoded frames count and are saved, each as a JPEG of its picture.
  EXPECT_THAT(out, HasSubstr("\n3 fotogramas en "));
  for (int n = 1; n <= 3; ++n) {
    const auto path = temp.path() / frame_file_name(n);
    ASSERT_TRUE(fs::exists(path)) << path;
    std::ifstream in(path, std::ios::binary);
    char magic[3] = {};
    in.read(magic, 3);
    EXPECT_EQ(std::string(magic, 3), "\xFF\xD8\xFF");
  }
  EXPECT_FALSE(fs::exists(temp.path() / frame_file_name(4)));
  EXPECT_EQ(viewer_console.err(), "");
}

TEST(Vp9SessionTest, ListsThatTheServerAlteredFailTheFirstRecord) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  ConsoleRecorder host_console, viewer_console;
  HostSessionHooks hooks;
  hooks.console = host_console.console();
  hooks.access_limit = 5s;
  // The host was told the viewer offers one more name than the viewer sent.
  asio::co_spawn(
      io,
      serve_host_session(
          protocol::MsgStream(host_end),
          host_settings("visor-7", std::make_unique<FakeFrameSource>(16, 8), "secreto", false, 100,
                        0, 75, "boleto-1", agreed(features::Side::Callee, {"vp9", "zz-nueva"})),
          hooks),
      asio::detached);
  auto viewer = asio::co_spawn(
      io,
      [&]() -> Task<Result<ViewerEnd>> {
        auto settings =
            viewer_settings("secreto", std::nullopt, 0, "boleto-1", agreed(features::Side::Caller));
        co_return co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                              std::nullopt, viewer_console.console());
      },
      asio::use_future);
  io.run();
  auto result = viewer.get();
  // The viewer's password, the first record, does not open on the host, which ends the session.
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().one_line(), HasSubstr("no se pudo entrar"));
  EXPECT_THAT(viewer_console.out(), Not(HasSubstr("imagen:")));
  EXPECT_THAT(host_console.err(), HasSubstr("la sesión con visor-7 falló"));
  EXPECT_THAT(host_console.out(), Not(HasSubstr("compartiendo")));
}

// A scripted viewer of a VP9 host: it reads `before` frames, asks for a keyframe (`flood`
// times in a row), and then reads until it sees a keyframe or `patience` frames.
struct Asking {
  bool control = false;
  int before = 3;
  int flood = 1;
  int patience = 50;
  // What it saw
  std::vector<bool> keyframes;  // per frame record, in order
  std::size_t other_records = 0;
};

void ask_host(Asking& a) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  ConsoleRecorder host_console;
  HostSessionHooks hooks;
  hooks.console = host_console.console();
  hooks.make_injector =
      [log = std::make_shared<InjectionLog>()](
          const capture::DisplayInfo&) -> Result<std::unique_ptr<input::Injector>> {
    return std::make_unique<RecordingInjector>(log);
  };
  asio::co_spawn(
      io,
      serve_host_session(
          protocol::MsgStream(host_end),
          host_settings("visor-7", std::make_unique<FakeFrameSource>(32, 16), "secreto", a.control,
                        100, 0, 75, "boleto-1", agreed(features::Side::Callee)),
          hooks),
      asio::detached);
  asio::co_spawn(
      io,
      [&a, viewer_end = viewer_end]() -> Task<void> {
        const std::string binding = agreed(features::Side::Caller).binding;
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(viewer_end), viewer_identity(), public_key_text(*host_identity()),
            "boleto-1", secure::Role::Caller, {}, binding);
        if (!channel) {
          ADD_FAILURE() << channel.error().one_line();
          co_return;
        }
        if (auto ok = co_await access::request_access(*channel, "secreto"); !ok) {
          ADD_FAILURE() << ok.error().one_line();
          co_return;
        }
        int frames = 0;
        while (frames < a.before + a.patience) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) break;
          auto frame = media::parse_vp9_record(*plain);
          if (!frame) {
            ++a.other_records;
            continue;
          }
          a.keyframes.push_back(frame->keyframe);
          ++frames;
          if (frames == a.before) {
            for (int i = 0; i < a.flood; ++i) {
              if (!co_await secure::send_record(*channel, media::make_keyframe_request())) break;
            }
          }
          if (frames > a.before && frame->keyframe) break;
        }
        viewer_end->reset();  // the viewer leaves; the host's next send fails
      },
      asio::detached);
  io.run();
}

TEST(Vp9SessionTest, TheHostAnswersAKeyframeRequestWithOrWithoutControl) {
  struct Case {
    const char* what;
    bool control;
    int flood;
  };
  const Case cases[] = {
      {"with control, among the input records", true, 1},
      {"without control, the only records read", false, 1},
      {"a flood of requests is one request per frame, nothing more", false, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Asking a;
    a.control = c.control;
    a.flood = c.flood;
    ask_host(a);
    ASSERT_GT(a.keyframes.size(), 3u);
    EXPECT_TRUE(a.keyframes[0]) << "the stream starts with a keyframe";
    EXPECT_FALSE(a.keyframes[1]);
    EXPECT_FALSE(a.keyframes[2]);
    EXPECT_TRUE(a.keyframes.back()) << "a keyframe came after the request";
    EXPECT_LT(a.keyframes.size(), 3u + 50u);
  }
}

// A scripted VP9 host: it sends `records` and ends its stream once it has read `requests`
// keyframe requests (or at once when none is awaited), answering each with `answer`.
struct Hosting {
  std::vector<Bytes> records;
  std::size_t awaited_requests = 0;
  std::vector<Bytes> answer;  // sent after each awaited request
  bool agreed_vp9 = true;
  std::uint64_t limit = 0;               // the viewer's frame limit
  std::vector<input::InputEvent> typed;  // queued by the window, whose channel stays open
  bool reads_input = false;  // the host then reads input records until the viewer's side ends
  // What happened
  std::vector<input::InputEvent> host_input;
  std::size_t requests = 0;
  ConsoleRecorder console;
  std::optional<Result<ViewerEnd>> result;
  std::size_t shown = 0;
};

void host_for(Hosting& h) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  const auto host_agreement = h.agreed_vp9 ? agreed(features::Side::Callee) : features::Agreement{};
  asio::co_spawn(
      io,
      [&h, host_end = host_end, host_agreement]() -> Task<void> {
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(host_end), host_identity(), public_key_text(*viewer_identity()),
            "boleto-1", secure::Role::Callee, {}, host_agreement.binding);
        if (!channel) {
          ADD_FAILURE() << channel.error().one_line();
          co_return;
        }
        if (auto ok = co_await access::grant_access(*channel, "secreto"); !ok) {
          ADD_FAILURE() << ok.error().one_line();
          co_return;
        }
        for (const auto& record : h.records) {
          if (!co_await secure::send_record(*channel, record)) co_return;
        }
        while (h.requests < h.awaited_requests) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) co_return;
          if (plain->empty() || (*plain)[0] != media::kKeyframeRequestKind) continue;
          ++h.requests;
          for (const auto& record : h.answer) {
            if (!co_await secure::send_record(*channel, record)) co_return;
          }
        }
        while (h.reads_input) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) co_return;
          if (auto event = decode_input_record(*plain)) h.host_input.push_back(*event);
        }
      },
      asio::detached);
  auto shown = std::make_shared<Shown>();
  auto channel = make_input_channel(io.get_executor());
  for (const auto& event : h.typed) EXPECT_TRUE(channel.sender.send(event));
  ViewerWindow window = window_into(shown, std::move(channel.receiver));
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto settings =
            viewer_settings("secreto", std::nullopt, h.limit, "boleto-1",
                            h.agreed_vp9 ? agreed(features::Side::Caller) : features::Agreement{});
        h.result = co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                               std::move(window), h.console.console());
        if (!h.reads_input) channel.sender.close();  // the window can no longer send input
      },
      asio::detached);
  io.run();
  h.shown = shown->count();
}

std::vector<Bytes> vp9_frames(std::size_t count, std::uint64_t first_index = 0) {
  auto encoder = media::Vp9Encoder::create({});
  EXPECT_TRUE(encoder);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto record = (*encoder)->encode(fake_frame(32, 16, first_index + i), false);
    EXPECT_TRUE(record);
    out.push_back(*record);
  }
  return out;
}

TEST(Vp9SessionTest, AViewerThatCannotDecodeAFrameSaysSoOnceAndAsksForAKeyframe) {
  const auto stream = vp9_frames(3);
  Bytes garbage = stream[1];
  for (std::size_t i = media::kVp9HeaderSize; i < garbage.size(); ++i) garbage[i] ^= 0x5A;
  const Bytes nonsense_tiles = {media::kExactTilesKind, 0, 32, 0, 16, 0, 9, 1, 2};

  Hosting h;
  // A frame that does not decode, the inter frame after it (refused without reaching the
  // decoder), and tiles that make no sense: one line, one request; then the keyframe.
  h.records = {stream[0], garbage, stream[2], nonsense_tiles};
  h.awaited_requests = 1;
  h.answer = vp9_frames(1, 7);  // a fresh encoder's first frame is a keyframe
  host_for(h);
  ASSERT_TRUE(h.result);
  ASSERT_TRUE(*h.result) << h.result->error().one_line();
  EXPECT_EQ(h.requests, 1u);
  EXPECT_EQ(h.shown, 2u) << "the first keyframe and the answer; nothing damaged";
  EXPECT_THAT(h.console.out(), HasSubstr("\n2 fotogramas en "));
  const std::string err = h.console.err();
  EXPECT_THAT(err, HasSubstr("imagen ilegible del otro equipo, se pide una completa: "));
  EXPECT_EQ(err.find("imagen ilegible"), err.rfind("imagen ilegible")) << err;
}

// The input of a VP9 viewer shares the writer with the keyframe requests: at the frame limit
// what the window left down comes up on the host before the viewer's side of the stream ends.
TEST(Vp9SessionTest, TheEndOfTheSessionReleasesWhatTheWindowHoldsDown) {
  Hosting h;
  h.records = vp9_frames(1);
  h.limit = 1;
  h.typed = {input::Key{input::kControl, true}, input::Button{2, true}, input::Move{5, 6}};
  h.reads_input = true;
  host_for(h);
  ASSERT_TRUE(h.result);
  ASSERT_TRUE(*h.result) << h.result->error().one_line();
  std::vector<input::InputEvent> expected = h.typed;
  expected.push_back(input::Key{input::kControl, false});
  expected.push_back(input::Button{2, false});
  EXPECT_EQ(h.host_input, expected);
}

TEST(Vp9SessionTest, RecordsOfAStreamThatWasNotAgreedFailTheViewerCleanly) {
  for (std::uint8_t kind : {media::kVp9FrameKind, media::kExactTilesKind, media::kTilesChangedKind,
                            media::kKeyframeRequestKind}) {
    SCOPED_TRACE(int{kind});
    Hosting h;
    h.agreed_vp9 = false;
    h.records = {vp9_frames(1)[0]};
    h.records[0][0] = kind;
    host_for(h);
    ASSERT_TRUE(h.result);
    ASSERT_FALSE(*h.result);
    EXPECT_THAT(h.result->error().one_line(), HasSubstr("tipo de registro no reconocido"));
    EXPECT_EQ(h.shown, 0u);
  }
}

}  // namespace
}  // namespace kalondra::session
