// The viewer session against a scripted host: after the handshake and the password, the host
// sends exactly the records a case gives and then ends its stream. The session runs in a task
// group, as the driver runs it, so that a case can cancel it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "access/access.h"
#include "access/control.h"
#include "base/task_group.h"
#include "media/encoder.h"
#include "media/records.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/input_record.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"
#include "ui/shared.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace kalondra::testing;
using namespace std::chrono_literals;

Bytes frame_record(std::uint32_t width, std::uint32_t height) {
  auto record = media::encode_frame(fake_frame(width, height, 0), 75, 0);
  EXPECT_TRUE(record);
  return *record;
}

Bytes control_record(std::string_view json) {
  return media::make_control_record(Bytes(json.begin(), json.end()));
}

// The JPEG of one size under the header of another.
Bytes mislabelled(std::uint32_t width, std::uint32_t height, std::uint16_t header_width,
                  std::uint16_t header_height) {
  Bytes record = frame_record(width, height);
  record[1] = static_cast<std::uint8_t>(header_width >> 8);
  record[2] = static_cast<std::uint8_t>(header_width);
  record[3] = static_cast<std::uint8_t>(header_height >> 8);
  record[4] = static_cast<std::uint8_t>(header_height);
  return record;
}

struct Viewing {
  std::vector<Bytes> records;  // what the host sends after AuthOk
  // Whether the host then keeps its stream open (as a host with an unchanging screen does) until
  // the viewer closes its side, instead of ending it. The runtime is stopped after 30 s in
  // any case, leaving no result.
  bool host_stays = false;
  std::optional<fs::path> folder;
  std::uint64_t limit = 0;
  std::optional<ViewerWindow> window;
  std::function<void()> on_end;  // runs as the session returns

  // Set by view() before anything runs; callable from any thread.
  std::function<void()> cancel;        // cancels the session, as the window's disconnect does
  std::function<void()> stop_runtime;  // stops the runtime, whose end then destroys the session

  ConsoleRecorder console;
  std::optional<Result<ViewerEnd>> result;  // none when the runtime was torn down first
  // What the window queued on its input channel before the session started; the channel stays
  // open until the runtime ends, as a window's does.
  std::vector<input::InputEvent> typed;
  // The input events a staying host read before the viewer's side of the stream ended.
  std::vector<input::InputEvent> host_input;
  std::function<void()> on_host_input;  // runs after each of them
};

void view(Viewing& v) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  InputSender window_input;
  if (v.window && !v.typed.empty()) {
    auto channel = make_input_channel(io.get_executor());
    for (const auto& e : v.typed) EXPECT_TRUE(channel.sender.send(e));
    window_input = std::move(channel.sender);
    v.window->input = std::move(channel.receiver);
  }
  const bool stays = v.host_stays;
  asio::co_spawn(
      io,
      [host_end = host_end, records = v.records, stays, &v]() -> Task<void> {
        auto channel = co_await secure::establish_secure_channel(
            protocol::MsgStream(host_end), host_identity(), public_key_text(*viewer_identity()),
            "boleto-2", secure::Role::Callee);
        if (!channel) {
          ADD_FAILURE() << channel.error().one_line();
          co_return;
        }
        if (auto ok = co_await access::grant_access(*channel, "secreto"); !ok) {
          ADD_FAILURE() << ok.error().one_line();
          co_return;
        }
        for (const auto& record : records) {
          if (!co_await secure::send_record(*channel, record)) break;
        }
        while (stays) {
          auto plain = co_await secure::receive_record(*channel);
          if (!plain) break;
          if (auto event = decode_input_record(*plain)) {
            v.host_input.push_back(*event);
            if (v.on_host_input) v.on_host_input();
          }
        }
      },
      asio::detached);
  asio::steady_timer watchdog(io, 30s);
  watchdog.async_wait([&io](boost::system::error_code ec) {
    if (!ec) io.stop();
  });

  auto session = [&v, &watchdog, stream = viewer_end]() -> Task<void> {
    auto settings = viewer_settings("secreto", v.folder, v.limit, "boleto-2");
    auto result = co_await run_viewer_session(protocol::MsgStream(stream), std::move(settings),
                                              std::move(v.window), v.console.console());
    if (v.on_end) v.on_end();
    v.result = std::move(result);
    watchdog.cancel();  // the host's side ends by itself once the session has closed its own
  };
  auto group = TaskGroup::create(io.get_executor(), io.get_executor());
  auto handle = group->start(session());
  v.cancel = [group, handle] { group->cancel(handle); };
  v.stop_runtime = [&io] { io.stop(); };
  io.run();
  // The group's strands must not outlive the runtime.
  v.cancel = nullptr;
}

TEST(ViewerSessionTest, FailuresNameWhatWentWrong) {
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    std::string error;  // the start of the one-line form
  };
  const Case cases[] = {
      {"nothing before the end", {}, "recibiendo el primer fotograma: "},
      {"unknown record kind",
       {{9, 1, 2}},
       "leyendo el fotograma: tipo de registro no reconocido: 9"},
      {"short frame record", {{1, 0, 8}}, "leyendo el fotograma: "},
      {"input record from the host", {{3, 1, 0, 0, 0, 0}}, "leyendo el fotograma: "},
      {"image wider than its header",
       {mislabelled(801, 600, 800, 600)},
       "descomprimiendo el fotograma: el JPEG mide 801x600 pero la cabecera dice 800x600"},
      {"no JPEG at all",
       {{1, 0, 4, 0, 4, 'n', 'o'}},
       "descomprimiendo el fotograma: descomprimiendo el JPEG: "},
      {"bad frame after a good one",
       {frame_record(16, 8), mislabelled(16, 8, 16, 9)},
       "descomprimiendo el fotograma: el JPEG mide 16x8 pero la cabecera dice 16x9"},
      // The frame after the bad one is already in hand when the bad one fails.
      {"bad frame before good ones",
       {frame_record(16, 8), mislabelled(16, 8, 16, 9), frame_record(16, 8), frame_record(16, 8)},
       "descomprimiendo el fotograma: el JPEG mide 16x8 pero la cabecera dice 16x9"},
      {"unknown record behind a frame",
       {frame_record(16, 8), {9}},
       "leyendo el fotograma: tipo de registro no reconocido: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewing v;
    v.records = c.records;
    view(v);
    ASSERT_TRUE(v.result);
    ASSERT_FALSE(*v.result);
    EXPECT_THAT(v.result->error().one_line(), StartsWith(c.error));
    // A failed session prints no statistics.
    EXPECT_THAT(v.console.out(), ::testing::Not(HasSubstr("fotogramas en")));
  }
}

TEST(ViewerSessionTest, ControlRecordsOtherThanSessionErrorAreSkippedSilently) {
  Viewing v;
  v.records = {control_record("{no es json"),
               control_record(R"({"type":"auth_ok"})"),
               control_record(""),
               frame_record(16, 8),
               control_record(R"({"type":"auth_fail","reason":"x"})"),
               frame_record(16, 8),
               control_record(R"({"type":"session_error","reason":"pantalla bloqueada"})"),
               frame_record(16, 8)};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  const std::string out = without_code_line(v.console.out());
  EXPECT_THAT(out, StartsWith("sesión cifrada establecida — esperando pantalla\n"
                              "primer fotograma: 16x8\n"
                              "el otro equipo no puede compartir su pantalla:\n"
                              "  pantalla bloqueada\n"
                              "2 fotogramas en "));
  EXPECT_EQ(v.console.err(), "");
}

TEST(ViewerSessionTest, FolderAndFileFailuresNameThePath) {
  ScratchFolder scratch;
  const fs::path base = scratch.path();
  std::ofstream(base / "archivo") << "x";
  fs::create_directories(base / "ocupada" / "fotograma-0001.jpg");  // a folder in the file's place

  struct Case {
    fs::path folder;
    std::string error;
  };
  const Case cases[] = {
      {base / "archivo" / "dentro", "creando " + (base / "archivo" / "dentro").string() + ": "},
      {base / "ocupada", "guardando " + (base / "ocupada" / "fotograma-0001.jpg").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Viewing v;
    v.records = {frame_record(16, 8)};
    v.folder = c.folder;
    view(v);
    ASSERT_TRUE(v.result);
    ASSERT_FALSE(*v.result);
    EXPECT_THAT(v.result->error().one_line(), StartsWith(c.error));
  }
}

TEST(ViewerSessionTest, ClosedWindowEndsTheSessionWithStatistics) {
  int woken = 0;
  std::vector<Picture> pictures;
  Viewing v;
  v.records = {frame_record(16, 8), frame_record(16, 8), frame_record(16, 8)};
  v.window = ViewerWindow{[&](Picture p) { pictures.push_back(std::move(p)); },
                          [&] { return ++woken < 2; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(woken, 2);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].rgb.size(), 16u * 8 * 3);
  EXPECT_THAT(v.console.out(), HasSubstr("\n2 fotogramas en "));
}

// Each frame of a different width, so that the order shows in the pictures.
std::vector<Bytes> frames_of_widths(std::initializer_list<std::uint32_t> widths) {
  std::vector<Bytes> records;
  for (std::uint32_t w : widths) records.push_back(frame_record(w, 8));
  return records;
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ViewerSessionTest, WindowClosedAtTheLastFrameEndsTheSessionWithoutWaitingForAnother) {
  Viewing v;
  v.records = frames_of_widths({16, 24});
  v.host_stays = true;  // nothing follows the second frame
  int woken = 0;
  v.window = ViewerWindow{[](Picture) {}, [&] { return ++woken < 2; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ((*v.result)->reason, "");
  EXPECT_THAT(v.console.out(), HasSubstr("\n2 fotogramas en "));
}

// Once a second while frames may come, the bar hears what the link did: the frames shown in
// that second, the transport's round trip, and whether the link falls behind.
TEST(ViewerSessionTest, TheBarHearsWhatTheLinkDidOnceASecond) {
  struct Case {
    const char* what;
    std::chrono::milliseconds round_trip;  // 0: the transport tells none
    std::chrono::milliseconds decoding;    // per frame, in the window's hands
    std::uint32_t frames;
    std::string line_start;
    bool behind;
  };
  const Case cases[] = {
      {"a quick link", 42ms, 0ms, 3, "3 fps · 42 ms", false},
      {"a slow round trip", 300ms, 0ms, 3, "3 fps · 300 ms", true},
      // Frames come faster than they are shown: the loop waits for the decoder.
      {"a decoder behind", 0ms, 150ms, 12, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Viewing v;
    std::vector<std::uint32_t> widths(c.frames, 16);
    for (std::uint32_t i = 0; i < c.frames; ++i) v.records.push_back(frame_record(16, 8));
    // A quick decoder would show the few frames before the first report, so the host stays and
    // the runtime stops at that report. A slow one is still decoding then, and a runtime torn
    // down under a frame in work hangs on Windows (its shutdown joins its timer thread after the
    // decoder's join): that session ends by itself once the host's stream ends.
    v.host_stays = c.decoding == 0ms;
    std::vector<std::pair<std::string, bool>> heard;
    ViewerWindow window;
    window.put_frame = [&c](Picture) { std::this_thread::sleep_for(c.decoding); };
    window.wake_new_frame = [] { return true; };
    window.show_link = [&](std::string line, bool behind) {
      heard.emplace_back(std::move(line), behind);
      if (heard.size() == 1 && v.host_stays) v.stop_runtime();  // one report is enough
    };
    if (c.round_trip > 0ms) {
      window.round_trip = [&c] { return std::chrono::nanoseconds(c.round_trip); };
    }
    v.window = std::move(window);
    view(v);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].second, c.behind) << heard[0].first;
    if (!c.line_start.empty()) {
      EXPECT_EQ(heard[0].first, c.line_start);
    } else {
      // No regular expression: the Windows build's know no brackets, Linux's no \d.
      EXPECT_THAT(heard[0].first, ::testing::EndsWith(" fps"));
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(heard[0].first.front())))
          << heard[0].first;
    }
  }
}

TEST(ViewerSessionTest, SlowWindowGetsEveryFrameInOrderAndSavedFilesAreTheReceivedJpegs) {
  ScratchFolder scratch;
  std::vector<std::uint32_t> widths;
  Viewing v;
  v.records = frames_of_widths({16, 24, 32, 40, 48, 56});
  v.folder = scratch.path();
  // Slower than the stream: the next records wait, none is dropped.
  v.window = ViewerWindow{[&](Picture p) {
                            std::this_thread::sleep_for(20ms);
                            widths.push_back(p.width);
                          },
                          [] { return true; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{16, 24, 32, 40, 48, 56}));
  for (std::size_t i = 0; i < v.records.size(); ++i) {
    const Bytes jpeg(v.records[i].begin() + media::kFrameHeaderSize, v.records[i].end());
    EXPECT_EQ(file_bytes(scratch.path() / frame_file_name(i + 1)), jpeg) << i;
  }
  EXPECT_FALSE(fs::exists(scratch.path() / frame_file_name(7)));
  EXPECT_THAT(v.console.out(), HasSubstr("\n6 fotogramas en "));
}

TEST(ViewerSessionTest, WindowThatTakesNothingHoldsTheNewestPicture) {
  ui::FrameSlot slot;
  Viewing v;
  v.records = frames_of_widths({16, 24, 32, 40});
  v.window =
      ViewerWindow{[&](Picture p) { slot.put(std::move(p)); }, [] { return true; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  ASSERT_TRUE(slot.image);
  EXPECT_EQ(slot.image->width, 40u);
  EXPECT_EQ(slot.image->rgb.size(), 40u * 8 * 3);
}

TEST(ViewerSessionTest, StreamEndingWhileAFrameIsDeliveredCountsThatFrameFirst) {
  Viewing v;
  v.records = frames_of_widths({16, 24});
  int taken = 0;
  v.window = ViewerWindow{[&](Picture) {
                            // The end of the stream is read while the last frame is still here.
                            if (++taken == 2) std::this_thread::sleep_for(100ms);
                          },
                          [] { return true; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(taken, 2);
  EXPECT_THAT(without_code_line(v.console.out()), HasSubstr("primer fotograma: 16x8\n"
                                                            "la sesión terminó: early eof\n"
                                                            "2 fotogramas en "));
}

TEST(ViewerSessionTest, FrameLimitEndsOnceTheLastFrameIsDelivered) {
  ScratchFolder scratch;
  Viewing v;
  v.records = frames_of_widths({16, 24, 32, 40});
  v.folder = scratch.path();
  v.limit = 2;
  std::vector<std::uint32_t> widths;
  v.window = ViewerWindow{[&](Picture p) {
                            std::this_thread::sleep_for(30ms);
                            widths.push_back(p.width);
                          },
                          [] { return true; }, std::nullopt};
  view(v);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{16, 24}));
  EXPECT_TRUE(fs::exists(scratch.path() / frame_file_name(2)));
  EXPECT_FALSE(fs::exists(scratch.path() / frame_file_name(3)));
  EXPECT_THAT(v.console.out(), HasSubstr("\n2 fotogramas en "));
}

TEST(ViewerSessionTest, CancelWhileAFrameIsDeliveredEndsTheThreadBeforeTheSession) {
  Viewing v;
  v.records = frames_of_widths({16, 24, 32});
  std::atomic<int> puts{0};
  std::atomic<bool> put_returned{false};
  bool returned_before_end = false;
  v.window = ViewerWindow{[&](Picture) {
                            ++puts;
                            v.cancel();
                            std::this_thread::sleep_for(100ms);
                            put_returned = true;
                          },
                          [] { return true; }, std::nullopt};
  v.on_end = [&] { returned_before_end = put_returned; };
  view(v);
  ASSERT_TRUE(v.result);
  ASSERT_FALSE(*v.result);
  EXPECT_EQ(v.result->error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(returned_before_end);
  EXPECT_EQ(puts, 1);
  // Nothing of a cancelled session is seen after the cancel.
  EXPECT_THAT(v.console.out(), ::testing::Not(HasSubstr("fotogramas en")));
}

// However the session ends (cancelled, as the disconnect button and the end of the run do, or by
// the host's refusal), the keys and buttons the window sent down come up on the host before the
// viewer's side of the stream ends, while the window itself is still there.
TEST(ViewerSessionTest, EveryWayOutReleasesWhatTheWindowHoldsDown) {
  using input::Button;
  using input::Char;
  using input::Key;
  const std::vector<input::InputEvent> typed = {Key{input::kAlt, true}, Button{0, true},
                                                Char{U'a', true}, Char{U'a', false}};
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "refused by the host");
    Viewing v;
    v.host_stays = true;
    v.records = cancelled ? frames_of_widths({16})
                          : std::vector<Bytes>{control_record(
                                R"({"type":"session_error","reason":"sin pantalla"})")};
    v.typed = typed;
    v.window = ViewerWindow{[](Picture) {}, [] { return true; }, std::nullopt};
    // Cancelled once the host has what the window typed, with a frame shown: the user presses
    // the disconnect button with Alt and the mouse button still down.
    if (cancelled) {
      v.on_host_input = [&] {
        if (v.host_input.size() == typed.size()) v.cancel();
      };
    }
    view(v);
    ASSERT_TRUE(v.result);
    EXPECT_EQ(!*v.result, cancelled);
    std::vector<input::InputEvent> expected = typed;
    expected.push_back(Key{input::kAlt, false});
    expected.push_back(Button{0, false});
    EXPECT_EQ(v.host_input, expected);
  }
}

TEST(ViewerSessionTest, RuntimeTornDownWhileAFrameIsDeliveredJoinsTheThread) {
  Viewing v;
  v.records = frames_of_widths({16, 24, 32});
  std::atomic<int> puts{0};
  v.window = ViewerWindow{[&](Picture) {
                            ++puts;
                            v.stop_runtime();
                            std::this_thread::sleep_for(100ms);
                          },
                          [] { return true; }, std::nullopt};
  view(v);  // the session is destroyed with the runtime, suspended
  EXPECT_FALSE(v.result);
  EXPECT_EQ(puts, 1);
}

}  // namespace
}  // namespace kalondra::session
