// The viewer session against a scripted host: after the handshake and the password, the host
// sends exactly the records a case gives and then ends its stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/access.h"
#include "access/control.h"
#include "media/encoder.h"
#include "media/records.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace kalondra::testing;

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
  std::optional<fs::path> folder;
  std::uint64_t limit = 0;
  std::optional<ViewerWindow> window;

  ConsoleRecorder console;
  Result<ViewerEnd> result;
};

void view(Viewing& v) {
  asio::io_context io;
  auto [host_end, viewer_end] = memory_pipe(io.get_executor());
  asio::co_spawn(io, [host_end = host_end, records = v.records]() -> Task<void> {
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
      }, asio::detached);
  auto done = asio::co_spawn(io,
                             run_viewer_session(protocol::MsgStream(viewer_end), viewer_identity(),
                                                public_key_text(*host_identity()), "boleto-2",
                                                "secreto", v.folder, v.limit, std::move(v.window),
                                                v.console.console()),
                             asio::use_future);
  io.run();
  v.result = done.get();
}

TEST(ViewerSessionTest, FailuresNameWhatWentWrong) {
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    std::string error;  // the start of the one-line form
  };
  const Case cases[] = {
      {"nothing before the end", {}, "recibiendo el primer fotograma: "},
      {"unknown record kind", {{9, 1, 2}}, "leyendo el fotograma: tipo de registro no reconocido: 9"},
      {"short frame record", {{1, 0, 8}}, "leyendo el fotograma: "},
      {"input record from the host", {{3, 1, 0, 0, 0, 0}}, "leyendo el fotograma: "},
      {"image wider than its header", {mislabelled(801, 600, 800, 600)},
       "descomprimiendo el fotograma: el JPEG mide 801x600 pero la cabecera dice 800x600"},
      {"no JPEG at all", {{1, 0, 4, 0, 4, 'n', 'o'}},
       "descomprimiendo el fotograma: descomprimiendo el JPEG: "},
      {"bad frame after a good one", {frame_record(16, 8), mislabelled(16, 8, 16, 9)},
       "descomprimiendo el fotograma: el JPEG mide 16x8 pero la cabecera dice 16x9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewing v;
    v.records = c.records;
    view(v);
    ASSERT_FALSE(v.result);
    EXPECT_THAT(v.result.error().one_line(), StartsWith(c.error));
    // A failed session prints no statistics.
    EXPECT_THAT(v.console.out(), ::testing::Not(HasSubstr("fotogramas en")));
  }
}

TEST(ViewerSessionTest, ControlRecordsOtherThanSessionErrorAreSkippedSilently) {
  Viewing v;
  v.records = {control_record("{no es json"), control_record(R"({"type":"auth_ok"})"),
               control_record(""), frame_record(16, 8),
               control_record(R"({"type":"auth_fail","reason":"x"})"), frame_record(16, 8),
               control_record(R"({"type":"session_error","reason":"pantalla bloqueada"})"),
               frame_record(16, 8)};
  view(v);
  ASSERT_TRUE(v.result) << v.result.error().one_line();
  const std::string out = v.console.out();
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
      {base / "ocupada",
       "guardando " + (base / "ocupada" / "fotograma-0001.jpg").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Viewing v;
    v.records = {frame_record(16, 8)};
    v.folder = c.folder;
    view(v);
    ASSERT_FALSE(v.result);
    EXPECT_THAT(v.result.error().one_line(), StartsWith(c.error));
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
  ASSERT_TRUE(v.result) << v.result.error().one_line();
  EXPECT_EQ(woken, 2);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].rgb.size(), 16u * 8 * 3);
  EXPECT_THAT(v.console.out(), HasSubstr("\n2 fotogramas en "));
}

}  // namespace
}  // namespace kalondra::session
