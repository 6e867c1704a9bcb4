// Host and viewer sessions end to end, in one process, over an in-memory pipe: the real
// handshake, access exchange, producer thread and JPEG coding, with a fake screen and injector.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "media/encoder.h"
#include "media/records.h"
#include "platform/utf8.h"
#include "protocol/msg.h"
#include "quic/quic.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "support/held_back_stream.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace kalondra::testing;

constexpr const char* kStartLine = "sesión cifrada establecida — esperando pantalla\n";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The JPEG the host sends for image `index` of a FakeFrameSource.
std::string expected_jpeg(std::uint32_t width, std::uint32_t height, std::uint64_t index,
                          std::uint8_t quality, std::uint32_t max_width) {
  auto record = media::encode_frame(fake_frame(width, height, index), quality, max_width);
  EXPECT_TRUE(record);
  return {record->begin() + media::kFrameHeaderSize, record->end()};
}

// One meeting of a host session and a viewer session.
struct Meeting {
  // Host
  Screen screen = std::make_unique<FakeFrameSource>(64, 48);
  std::string host_password = "secreto";
  bool control = false;
  std::uint32_t fps = 100;
  std::uint32_t max_width = 0;
  std::uint8_t quality = 75;
  // Viewer
  std::string viewer_password = "secreto";
  std::optional<fs::path> folder;
  std::uint64_t limit = 0;
  bool window = false;
  std::vector<input::InputEvent> input;  // queued by the "window" before the session starts
  std::size_t wait_injected = 0;         // the viewer stays until the host applied this many events
  bool viewer_leaves = false;  // the viewer's end of the stream is reset after its session
  // The host's window and its user: the time its lines show, what it was told, and the switch
  // the user throws once the viewer has shown `stop_after` pictures.
  std::optional<std::chrono::system_clock::time_point> host_now;
  std::shared_ptr<StopSwitch> stop;
  std::size_t stop_after = 0;
  std::vector<HostSessionView> shown;
  std::vector<SessionEnd> ended;

  // What happened
  ConsoleRecorder host_console;
  ConsoleRecorder viewer_console;
  std::shared_ptr<InjectionLog> injected = std::make_shared<InjectionLog>();
  std::vector<Picture> pictures;
  Result<ViewerEnd> viewer_result;
};

void meet(Meeting& m) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());

  HostSessionHooks hooks;
  hooks.console = m.host_console.console();
  hooks.make_injector =
      [log = m.injected](const capture::DisplayInfo&) -> Result<std::unique_ptr<input::Injector>> {
    ++log->injectors_made;
    return std::make_unique<RecordingInjector>(log);
  };
  hooks.access_limit = std::chrono::seconds(10);
  if (m.host_now) hooks.now = [at = *m.host_now] { return at; };
  hooks.show_session = [&m](const HostSessionView& view) { m.shown.push_back(view); };
  hooks.end_session = [&m](SessionEnd end) { m.ended.push_back(end); };
  if (m.stop) {
    hooks.stop = m.stop;
    m.stop->attach(host_end);
  }
  asio::co_spawn(io,
                 serve_host_session(protocol::MsgStream(host_end),
                                    host_settings("visor-7", std::move(m.screen), m.host_password,
                                                  m.control, m.fps, m.max_width, m.quality),
                                    hooks),
                 asio::detached);

  InputSender window_input;
  std::optional<ViewerWindow> window;
  if (m.window) {
    auto channel = make_input_channel(io.get_executor());
    for (const auto& event : m.input) EXPECT_TRUE(channel.sender.send(event));
    window_input = std::move(channel.sender);
    window = ViewerWindow{[&m](Picture p) {
                            m.pictures.push_back(std::move(p));
                            if (m.stop && m.pictures.size() == m.stop_after) m.stop->stop();
                          },
                          [] { return true; }, std::move(channel.receiver)};
  }

  auto viewer = asio::co_spawn(
      io,
      [&m, &window_input, viewer_end = viewer_end,
       window = std::move(window)]() mutable -> Task<Result<ViewerEnd>> {
        auto settings = viewer_settings(m.viewer_password, m.folder, m.limit);
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                        std::move(window), m.viewer_console.console());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && m.injected->size() < m.wait_injected; ++i) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        window_input.close();  // the window can no longer send input
        if (m.viewer_leaves) viewer_end->reset();
        co_return result;
      },
      asio::use_future);
  io.run();
  if (m.stop) m.stop->ended();  // as the whole session does: the stream goes with the context
  m.viewer_result = viewer.get();
}

TEST(SessionTest, FramesArriveDecodedAndSavedExactlyAsSent) {
  ScratchFolder temp;
  struct Case {
    std::uint32_t max_width;
    std::uint8_t quality;
    std::uint32_t sent_width;
    std::uint32_t sent_height;
    std::string start_line;
  };
  const Case cases[] = {
      {0, 75, 64, 48, "sesión cifrada establecida — compartiendo 64x48 a 100 fps\n"},
      {32, 90, 32, 24,
       "sesión cifrada establecida — compartiendo 64x48 a 100 fps (enviando a 32 de ancho)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_width);
    const fs::path folder = temp.path() / ("anchura-" + std::to_string(c.max_width)) / "sub";
    Meeting m;
    m.max_width = c.max_width;
    m.quality = c.quality;
    m.folder = folder;
    m.limit = 3;
    m.window = true;
    m.viewer_leaves = true;
    meet(m);

    ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
    for (std::uint64_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(read_whole(folder / frame_file_name(n)),
                expected_jpeg(64, 48, n - 1, c.quality, c.max_width));
    }
    EXPECT_FALSE(fs::exists(folder / frame_file_name(4)));
    ASSERT_EQ(m.pictures.size(), 3u);
    for (const auto& p : m.pictures) {
      EXPECT_EQ(p.width, c.sent_width);
      EXPECT_EQ(p.height, c.sent_height);
      EXPECT_EQ(p.rgb.size(), std::size_t{c.sent_width} * c.sent_height * 3);
    }

    const std::string out = without_code_line(m.viewer_console.out());
    const std::string head = std::string(kStartLine) +
                             "primer fotograma: " + std::to_string(c.sent_width) + "x" +
                             std::to_string(c.sent_height) + "\n";
    EXPECT_THAT(out, StartsWith(head));
    // The folder is compared as text: a Windows path holds backslashes, which a pattern would read.
    const std::string saved_line = "guardados en " + platform::path_text(folder) + "\n";
    EXPECT_THAT(out, EndsWith(saved_line));
    const std::string middle =
        out.size() >= head.size() + saved_line.size()
            ? out.substr(head.size(), out.size() - head.size() - saved_line.size())
            : std::string();
    EXPECT_TRUE(std::regex_match(
        middle, std::regex("3 fotogramas en [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] por segundo\\)\n")))
        << out;
    EXPECT_EQ(m.viewer_console.err(), "");

    // The viewer left mid-stream: the host's next send failed.
    EXPECT_EQ(without_watch_lines(m.host_console.out()), c.start_line);
    EXPECT_THAT(m.host_console.err(),
                StartsWith("la sesión con visor-7 falló: enviando fotograma: "));
  }
}

TEST(SessionTest, OneFrameLimitWritesOneFile) {
  ScratchFolder temp;
  Meeting m;
  m.folder = temp.path();
  m.limit = 1;
  m.viewer_leaves = true;
  meet(m);
  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(temp.path()))
    files.push_back(entry.path().filename().string());
  EXPECT_THAT(files, ::testing::ElementsAre("fotograma-0001.jpg"));
  EXPECT_THAT(m.viewer_console.out(), HasSubstr("1 fotogramas en "));
  EXPECT_THAT(m.viewer_console.out(), HasSubstr("guardados en " + temp.path().string() + "\n"));
}

TEST(SessionTest, WrongPasswordIsRefusedOnBothSides) {
  for (bool screen_available : {true, false}) {
    SCOPED_TRACE(screen_available);
    auto released = std::make_shared<bool>(false);
    Meeting m;
    if (screen_available)
      m.screen = std::make_unique<FakeFrameSource>(64, 48, std::nullopt, released);
    else
      m.screen = std::string("no hay pantalla");
    m.viewer_password = "secretO";
    meet(m);

    ASSERT_FALSE(m.viewer_result);
    EXPECT_EQ(m.viewer_result.error().one_line(),
              "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta");
    EXPECT_EQ(m.viewer_console.out(), "");
    EXPECT_EQ(m.host_console.out(), "");
    EXPECT_EQ(m.host_console.err(),
              "la sesión con visor-7 falló: permiso denegado: contraseña incorrecta\n");
    if (screen_available) {
      EXPECT_TRUE(*released);
    }
  }
}

TEST(SessionTest, UnavailableScreenRefusesTheViewerWithoutFailure) {
  Meeting m;
  m.screen = std::string("no se pudo abrir la pantalla 3");
  meet(m);
  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  EXPECT_EQ(m.host_console.out(), "conexión rechazada: no se pudo abrir la pantalla 3\n");
  EXPECT_EQ(m.host_console.err(), "");
  EXPECT_TRUE(
      std::regex_match(without_code_line(m.viewer_console.out()),
                       std::regex(std::string(kStartLine) +
                                  "el otro equipo no puede compartir su pantalla:\n"
                                  "  no se pudo abrir la pantalla 3\n"
                                  "0 fotogramas en [0-9]+\\.[0-9] s \\(0\\.0 por segundo\\)\n")))
      << without_code_line(m.viewer_console.out());
}

TEST(SessionTest, SourceEndingEndsBothSessionsCleanly) {
  auto released = std::make_shared<bool>(false);
  Meeting m;
  m.screen = std::make_unique<FakeFrameSource>(64, 48, 3, released);
  meet(m);

  EXPECT_TRUE(*released);
  EXPECT_EQ(without_watch_lines(m.host_console.out()),
            "sesión cifrada establecida — compartiendo 64x48 a 100 fps\n"
            "la fuente de pantalla terminó tras 3 fotogramas\n");
  EXPECT_EQ(m.host_console.err(), "capturando pantalla: pantalla perdida\n");

  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  const std::string out = without_code_line(m.viewer_console.out());
  EXPECT_THAT(out, StartsWith(std::string(kStartLine) + "primer fotograma: 64x48\n" +
                              "la sesión terminó: "));
  EXPECT_THAT(out, HasSubstr("early eof\n3 fotogramas en "));
}

TEST(SessionTest, SourceEndingBeforeTheFirstFrameFailsTheViewer) {
  Meeting m;
  m.screen = std::make_unique<FakeFrameSource>(64, 48, 0);
  meet(m);
  EXPECT_EQ(without_watch_lines(m.host_console.out()),
            "sesión cifrada establecida — compartiendo 64x48 a 100 fps\n"
            "la fuente de pantalla terminó tras 0 fotogramas\n");
  ASSERT_FALSE(m.viewer_result);
  EXPECT_EQ(m.viewer_result.error().outermost(), "recibiendo el primer fotograma");
  EXPECT_THAT(m.viewer_result.error().one_line(), HasSubstr("early eof"));
  EXPECT_EQ(without_code_line(m.viewer_console.out()), kStartLine);
}

// A point in time whose local clock reads hour:minute today.
std::chrono::system_clock::time_point local_time(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm parts = *std::localtime(&now);
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

std::string code_in(const std::string& console) {
  const std::string label = "código de verificación: ";
  const auto at = console.find(label);
  return at == std::string::npos ? std::string() : console.substr(at + label.size(), 7);
}

TEST(SessionTest, TheHostTellsWhoWatchesSinceWhenAndHowItEnded) {
  struct Case {
    const char* what;
    bool control;
    bool source_ends;  // else the viewer leaves after its frames
    const char* start_line;
    const char* end_line;
    SessionEnd end;
  };
  const Case cases[] = {
      {"watching only, the screen ends", false, true,
       "sesión con visor-7 desde las 14:03 (solo mira)\n",
       "sesión con visor-7 terminada a las 14:03 (la pantalla compartida dejó de dar imagen)\n",
       SessionEnd::ScreenEnded},
      {"in control, the viewer leaves", true, false,
       "sesión con visor-7 desde las 14:03 (puede controlar)\n",
       "sesión con visor-7 terminada a las 14:03 (el otro equipo cerró la sesión)\n",
       SessionEnd::PeerClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Meeting m;
    m.control = c.control;
    m.host_now = local_time(14, 3);
    if (c.source_ends) {
      m.screen = std::make_unique<FakeFrameSource>(64, 48, 3);
    } else {
      m.limit = 2;
      m.viewer_leaves = true;
    }
    meet(m);
    const std::string out = m.host_console.out();
    const auto start = out.find(c.start_line);
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_LT(out.find("sesión cifrada establecida"), start);
    EXPECT_THAT(out, EndsWith(c.end_line));
    ASSERT_EQ(m.shown.size(), 1u);
    EXPECT_EQ(m.shown[0].viewer, "visor-7");
    EXPECT_EQ(m.shown[0].since, "14:03");
    EXPECT_EQ(m.shown[0].may_control, c.control);
    EXPECT_EQ(m.shown[0].code, code_in(out));
    EXPECT_EQ(m.ended, std::vector<SessionEnd>{c.end});
  }
}

TEST(SessionTest, ARefusedViewerIsNeverShownAsWatching) {
  Meeting m;
  m.viewer_password = "otra";
  meet(m);
  EXPECT_TRUE(m.shown.empty());
  EXPECT_TRUE(m.ended.empty());
  EXPECT_EQ(m.host_console.out(), "");
}

TEST(SessionTest, StoppingSharingEndsTheSessionAtOnceWithoutAFailure) {
  Meeting m;
  m.window = true;
  m.stop = std::make_shared<StopSwitch>();
  m.stop_after = 2;
  meet(m);

  // The viewer sees its host close the session, after the pictures before the stop.
  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  ASSERT_TRUE(m.viewer_result->cause);
  EXPECT_EQ(classify_end(*m.viewer_result->cause), SessionEnd::PeerClosed)
      << m.viewer_result->cause->one_line();
  EXPECT_GE(m.pictures.size(), 2u);
  EXPECT_THAT(m.host_console.out(), EndsWith("(dejaste de compartir la pantalla)\n"));
  EXPECT_EQ(m.host_console.err(), "");
  EXPECT_EQ(m.ended, std::vector<SessionEnd>{SessionEnd::StoppedSharing});
  EXPECT_TRUE(m.stop->stopped());

  // A switch thrown before the stream is there resets it as soon as it comes.
  asio::io_context io;
  auto [one, other] = memory_pipe(io.get_executor());
  StopSwitch early;
  early.stop();
  early.attach(one);
  std::array<std::uint8_t, 1> byte{};
  auto read = asio::co_spawn(io, other->read_some(byte), asio::use_future);
  io.run();
  EXPECT_FALSE(read.get());
}

TEST(SessionTest, EveryHundredthFrameIsCounted) {
  Meeting m;
  m.screen = std::make_unique<FakeFrameSource>(16, 16, 200);
  m.fps = 1000;
  meet(m);
  EXPECT_EQ(without_watch_lines(m.host_console.out()),
            "sesión cifrada establecida — compartiendo 16x16 a 1000 fps\n"
            "100 fotogramas enviados (0 MB)\n"
            "200 fotogramas enviados (0 MB)\n"
            "la fuente de pantalla terminó tras 200 fotogramas\n");
  EXPECT_THAT(m.viewer_console.out(), HasSubstr("\n200 fotogramas en "));
}

TEST(SessionTest, SentMegabytesAreRoundedDown) {
  // Badly compressible images, so that two hundred of them pass one megabyte.
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> megabytes;
  for (std::uint64_t i = 0; i < 200; ++i) {
    auto record = media::encode_frame(fake_frame(96, 96, i, true), 75, 0);
    ASSERT_TRUE(record);
    bytes += record->size();
    if ((i + 1) % 100 == 0) megabytes.push_back(bytes / 1'048'576);
  }
  ASSERT_GE(megabytes[1], 1u);

  Meeting m;
  m.screen = std::make_unique<FakeFrameSource>(96, 96, 200, nullptr, true);
  m.fps = 1000;
  meet(m);
  EXPECT_EQ(without_watch_lines(m.host_console.out()),
            "sesión cifrada establecida — compartiendo 96x96 a 1000 fps\n"
            "100 fotogramas enviados (" +
                std::to_string(megabytes[0]) +
                " MB)\n"
                "200 fotogramas enviados (" +
                std::to_string(megabytes[1]) +
                " MB)\n"
                "la fuente de pantalla terminó tras 200 fotogramas\n");
}

// Counts the images taken from a FakeFrameSource.
class CountingSource final : public capture::FrameSource {
 public:
  explicit CountingSource(std::atomic<int>& taken) : inner_(64, 48), taken_(taken) {}
  Result<std::optional<capture::RawFrame>> next_frame() override {
    ++taken_;
    return inner_.next_frame();
  }
  capture::DisplayInfo info() const override { return inner_.info(); }

 private:
  FakeFrameSource inner_;
  std::atomic<int>& taken_;
};

TEST(SessionTest, NextImageIsTakenOnlyOnceThePreviousFrameWasAcknowledged) {
  asio::io_context io;
  auto [host_pipe, viewer_end] = memory_pipe(io.get_executor());
  auto host_end = std::make_shared<HeldBackStream>(host_pipe);
  std::atomic<int> taken = 0;
  ConsoleRecorder host_console, viewer_console;
  HostSessionHooks hooks;
  hooks.console = host_console.console();
  asio::co_spawn(
      io,
      serve_host_session(protocol::MsgStream(host_end),
                         host_settings("visor-7", std::make_unique<CountingSource>(taken),
                                       "secreto", false, 1000, 0, 75),
                         hooks),
      asio::detached);
  auto viewer = asio::co_spawn(
      io,
      [&viewer_console, viewer_end = viewer_end]() -> Task<Result<ViewerEnd>> {
        auto settings = viewer_settings("secreto", std::nullopt, 20);
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                        std::nullopt, viewer_console.console());
        viewer_end->reset();  // the viewer leaves; the host's next send fails
        co_return result;
      },
      asio::use_future);

  // At 1000 fps the producer could take dozens of images in the pauses below.
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto pause = [&timer](int ms) {
          timer.expires_after(std::chrono::milliseconds(ms));
          return timer.async_wait(asio::use_awaitable);
        };
        for (int round = 1; round <= 3; ++round) {
          for (int i = 0; i < 2000 && taken < round; ++i) co_await pause(5);
          co_await pause(150);
          seen.push_back(taken);  // still `round`: the frame has not been acknowledged
          host_end->acknowledge_all();
        }
        host_end->let_everything_through();
      },
      asio::detached);
  io.run();

  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  auto result = viewer.get();
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_THAT(viewer_console.out(), HasSubstr("\n20 fotogramas en "));
}

const std::vector<input::InputEvent> kTyping = {
    input::Move{100, 65535},      input::Button{0, true},        input::Button{0, false},
    input::Char{U'\u00E9', true}, input::Char{U'\u00E9', false}, input::Wheel{-1, 2},
    input::Key{input::kF1, true}, input::Key{input::kF1, false},
};

TEST(SessionTest, ViewerInputReachesTheInjectorInOrderWhenControlIsAllowed) {
  Meeting m;
  m.control = true;
  m.window = true;
  m.input = kTyping;
  m.limit = 2;
  m.wait_injected = kTyping.size();
  m.viewer_leaves = true;
  meet(m);
  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  EXPECT_EQ(m.injected->events(), kTyping);
  EXPECT_EQ(m.injected->injectors_made, 1);
  EXPECT_THAT(m.host_console.out(),
              HasSubstr("control remoto activo: el otro extremo puede usar teclado y ratón\n"));
}

TEST(SessionTest, ViewerInputIsNeverReadWhenControlIsNotAllowed) {
  Meeting m;
  m.control = false;
  m.window = true;
  m.input = kTyping;
  m.limit = 2;
  m.viewer_leaves = true;
  meet(m);
  ASSERT_TRUE(m.viewer_result) << m.viewer_result.error().one_line();
  EXPECT_EQ(m.injected->injectors_made, 0);
  EXPECT_EQ(m.injected->size(), 0u);
  EXPECT_THAT(m.host_console.out(), Not(HasSubstr("control remoto activo")));
  EXPECT_THAT(m.host_console.err(), Not(HasSubstr("entrada ilegible")));
}

TEST(SessionTest, RuntimeTornDownMidStreamStopsTheProducer) {
  auto released = std::make_shared<bool>(false);
  ConsoleRecorder host_console;
  ConsoleRecorder viewer_console;
  {
    asio::io_context io;
    auto [host_end, viewer_end] = memory_pipe(io.get_executor(), 8 * 1024);
    HostSessionHooks hooks;
    hooks.console = host_console.console();
    asio::co_spawn(io,
                   serve_host_session(protocol::MsgStream(host_end),
                                      host_settings("visor-7",
                                                    std::make_unique<FakeFrameSource>(
                                                        64, 48, std::nullopt, released),
                                                    "secreto", false, 200, 0, 75),
                                      hooks),
                   asio::detached);
    // The viewer takes one frame and then neither reads nor leaves: the host stalls on a full
    // stream with its producer running.
    auto viewer = asio::co_spawn(io,
                                 run_viewer_session(protocol::MsgStream(viewer_end),
                                                    viewer_settings("secreto", std::nullopt, 1),
                                                    std::nullopt, viewer_console.console()),
                                 asio::use_future);
    while (viewer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(viewer.get());
    for (int i = 0; i < 20; ++i) io.run_one_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(*released);
  }  // the runtime goes with the host session still inside its frame loop
  EXPECT_TRUE(*released);
  EXPECT_EQ(host_console.err(), "");
}

TEST(SessionTest, AbsentViewerIdLeavesTwoBlanks) {
  // The failure line keeps its shape whatever the ID: checked here through the access refusal.
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  ConsoleRecorder console;
  HostSessionHooks hooks;
  hooks.console = console.console();
  hooks.access_limit = std::chrono::milliseconds(50);
  asio::co_spawn(io,
                 serve_host_session(protocol::MsgStream(host_end),
                                    host_settings("", std::make_unique<FakeFrameSource>(8, 8),
                                                  "secreto", false, 10, 0, 75),
                                    hooks),
                 asio::detached);
  // A viewer that only says hello: agrees the keys and then stays silent.
  asio::co_spawn(
      io,
      [viewer_end = viewer_end]() -> Task<void> {
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(viewer_end), viewer_identity(), public_key_text(*host_identity()),
            "boleto-1", secure::Role::Caller);
        EXPECT_TRUE(channel);
        if (channel) (void)co_await secure::receive_record(*channel);
      },
      asio::detached);
  io.run();
  EXPECT_THAT(console.err(), StartsWith("la sesión con  falló: permiso denegado: "));
}

// A rendezvous connection whose only use here is opening the media stream.
class FakeConnection final : public quic::Connection {
 public:
  explicit FakeConnection(Result<ByteStreamPtr> stream) : stream_(std::move(stream)) {}
  Task<Result<ByteStreamPtr>> open_stream() override { co_return stream_; }
  Task<Result<ByteStreamPtr>> accept_stream() override {
    co_return fail("sin flujos", ErrorKind::Io);
  }
  std::string remote_address() const override { return "127.0.0.1:21200"; }
  boost::asio::ip::udp::endpoint remote_endpoint() const override {
    return {boost::asio::ip::make_address("127.0.0.1"), 21200};
  }
  Task<void> close() override { co_return; }
  void close_now() override {}
  bool is_closed() const override { return false; }

 private:
  Result<ByteStreamPtr> stream_;
};

TEST(SessionTest, WholeHostSessionOpensItsStreamThroughTheServer) {
  struct Case {
    const char* what;
    bool stream_opens;
    const char* server_answer;  // after "relay_open"; empty: the viewer then takes the stream
    const char* host_out;
    const char* host_err;
  };
  const Case cases[] = {
      {"no stream", false, "", "",
       "la sesión con visor-7 falló: abriendo flujo de medios: sin conexión\n"},
      {"tunnel refused", true, "error", "",
       "la sesión con visor-7 falló: el servidor rechazó el túnel: boleto desconocido\n"},
      {"tunnel open", true, "relay_ok", "conexión rechazada: pantalla apagada\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto [host_end, server_end] = memory_pipe(io.get_executor());
    auto connection = std::make_shared<FakeConnection>(
        c.stream_opens ? Result<ByteStreamPtr>(host_end)
                       : Result<ByteStreamPtr>(fail("sin conexión", ErrorKind::Io)));
    std::weak_ptr<quic::Connection> watch = connection;
    ConsoleRecorder host_console;
    ConsoleRecorder viewer_console;
    HostSessionHooks hooks;
    hooks.console = host_console.console();
    asio::co_spawn(io,
                   run_host_session(std::move(connection),
                                    host_settings("visor-7", std::string("pantalla apagada"),
                                                  "secreto", true, 10, 0, 75, "boleto-9"),
                                    hooks),
                   asio::detached);
    std::optional<protocol::Msg> relay_open;
    if (c.stream_opens) {
      // The server's end of the tunnel; on "relay_ok" the viewer's bytes follow on it.
      asio::co_spawn(
          io,
          [&, server_end = server_end]() -> Task<void> {
            protocol::MsgStream stream(server_end);
            auto open = co_await stream.read_msg();
            EXPECT_TRUE(open);
            if (!open) co_return;
            relay_open = *open;
            protocol::Msg answer;
            answer.type = c.server_answer;
            if (answer.type == "error") answer.message = "boleto desconocido";
            EXPECT_TRUE(co_await stream.write_msg(answer));
            if (answer.type != "relay_ok") co_return;
            auto settings = viewer_settings("secreto", std::nullopt, 0, "boleto-9");
            auto viewed = co_await run_viewer_session(std::move(stream), std::move(settings),
                                                      std::nullopt, viewer_console.console());
            EXPECT_TRUE(viewed);
          },
          asio::detached);
    }
    io.run();
    EXPECT_EQ(host_console.out(), c.host_out);
    EXPECT_EQ(host_console.err(), c.host_err);
    EXPECT_TRUE(watch.expired());  // the session let go of the connection when it ended
    if (c.stream_opens) {
      ASSERT_TRUE(relay_open);
      EXPECT_EQ(relay_open->type, "relay_open");
      EXPECT_EQ(relay_open->ticket, "boleto-9");
    }
  }
}

}  // namespace
}  // namespace kalondra::session
