// A rendezvous server that lies: it announces keys of its own to both ends, runs one handshake
// with each and passes every record across, reading them all. What each defence of the two ends
// makes of it: the verification codes differ, a host met before is refused when it comes back
// with another key, and the password-bound exchange fails on the first session without the
// password ever reaching the server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "identity/identity.h"
#include "identity/pins.h"
#include "identity/recent.h"
#include "platform/utf8.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kalondra::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const identity::DeviceIdentity> impostor_identity() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x5A);
  return std::make_shared<const identity::DeviceIdentity>(
      identity::DeviceIdentity::from_seed(seed));
}

// What the server in the middle read.
struct Overheard {
  std::vector<Bytes> from_viewer;
  std::vector<Bytes> from_host;
  std::size_t raw_from_viewer = 0;  // bytes of any kind the viewer sent it
};

// Passes records on until `from` ends, then ends `to` the same way, so that what was passed on
// still arrives. When `to` fails, `from` is reset, so its sender learns at once.
Task<void> pass_on(secure::SecureReader& from, ByteStreamPtr from_stream, secure::SecureWriter& to,
                   std::vector<Bytes>& log) {
  for (;;) {
    auto record = co_await from.receive_record();
    if (!record) break;
    log.push_back(*record);
    if (!co_await to.send_record(*record)) {
      from_stream->reset();
      co_return;
    }
  }
  (void)co_await to.close();
}

// The server's side of both media streams, posing as the host to the viewer and as the viewer
// to the host, with one key of its own for both.
Task<void> sit_in_the_middle(ByteStreamPtr to_viewer, ByteStreamPtr to_host, std::string binding,
                             Overheard& heard) {
  const auto impostor = impostor_identity();
  protocol::MsgStream viewer_stream(to_viewer);
  protocol::MsgStream host_stream(to_host);
  const std::string viewer_key = public_key_text(*viewer_identity());
  const std::string host_key = public_key_text(*host_identity());
  const std::string ticket = "boleto-1";
  const std::string binding_copy = binding;
  auto both =
      co_await (secure::establish_secure_channel(std::move(viewer_stream), impostor, viewer_key,
                                                 ticket, secure::Role::Callee, {}, binding) &&
                secure::establish_secure_channel(std::move(host_stream), impostor, host_key, ticket,
                                                 secure::Role::Caller, {}, binding_copy));
  auto& [with_viewer, with_host] = both;
  if (!with_viewer || !with_host) {
    to_viewer->reset();
    to_host->reset();
    co_return;
  }
  auto [viewer_reader, viewer_writer] = secure::split(std::move(*with_viewer));
  auto [host_reader, host_writer] = secure::split(std::move(*with_host));
  co_await (pass_on(viewer_reader, to_viewer, host_writer, heard.from_viewer) &&
            pass_on(host_reader, to_host, viewer_writer, heard.from_host));
}

// Counts what arrives and answers nothing: the server of a session the viewer should refuse.
Task<void> listen_only(ByteStreamPtr stream, Overheard& heard) {
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto got = co_await stream->read_some(buffer);
    if (!got || *got == 0) co_return;
    heard.raw_from_viewer += *got;
  }
}

constexpr const char* kPassword = "K7M2QX";

struct Meeting {
  features::Agreement host_features;
  features::Agreement viewer_features;
  bool in_the_middle = true;
  bool middle_answers = true;  // false: the server only listens
  std::shared_ptr<identity::PinFile> known_hosts;
  std::shared_ptr<identity::PinFile> known_viewers;
  std::shared_ptr<identity::RecentDevices> recent_devices;
  std::string viewer_id = "visor-7";
  std::string host_id = "anfitrión";
  std::string password = kPassword;  // the one the viewer gives

  ConsoleRecorder host_console;
  ConsoleRecorder viewer_console;
  Overheard heard;
  Result<ViewerEnd> viewer_result;
};

void meet(Meeting& m) {
  asio::io_context io;
  auto [host_end, host_server_end] = memory_pipe(io.get_executor());
  auto [viewer_end, viewer_server_end] = memory_pipe(io.get_executor());
  if (!m.in_the_middle) {
    // An honest server: one pipe from end to end.
    std::tie(host_end, viewer_end) = memory_pipe(io.get_executor());
  } else if (m.middle_answers) {
    asio::co_spawn(
        io,
        sit_in_the_middle(viewer_server_end, host_server_end, m.viewer_features.binding, m.heard),
        asio::detached);
  } else {
    asio::co_spawn(io, listen_only(viewer_server_end, m.heard), asio::detached);
  }

  const std::string announced_host =
      public_key_text(m.in_the_middle ? *impostor_identity() : *host_identity());
  const std::string announced_viewer =
      public_key_text(m.in_the_middle ? *impostor_identity() : *viewer_identity());

  if (m.middle_answers || !m.in_the_middle) {
    HostSessionHooks hooks;
    hooks.console = m.host_console.console();
    hooks.access_limit = std::chrono::seconds(10);
    auto host = host_settings(m.viewer_id, std::make_unique<FakeFrameSource>(32, 24), kPassword,
                              false, 100, 0, 75, "boleto-1", m.host_features);
    host.peer_key = announced_viewer;
    host.known_viewers = m.known_viewers;
    asio::co_spawn(io, serve_host_session(protocol::MsgStream(host_end), std::move(host), hooks),
                   asio::detached);
  }

  auto viewer = asio::co_spawn(
      io,
      [&m, viewer_end = viewer_end, announced_host]() -> Task<Result<ViewerEnd>> {
        auto settings = viewer_settings(m.password, std::nullopt, 3, "boleto-1", m.viewer_features);
        settings.peer_key = announced_host;
        settings.peer_id = m.host_id;
        settings.known_hosts = m.known_hosts;
        settings.recent_devices = m.recent_devices;
        auto result =
            co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                        std::nullopt, m.viewer_console.console());
        viewer_end->reset();
        co_return result;
      },
      asio::use_future);
  io.run();
  m.viewer_result = viewer.get();
}

std::string code_in(const std::string& console) {
  std::smatch match;
  const std::regex line("código de verificación: ([0-9]{3} [0-9]{3})");
  if (!std::regex_search(console, match, line)) return {};
  return match[1];
}

features::Agreement with_cpace(features::Side side) {
  const features::List both{std::string(features::kCpace)};
  return features::agree(both, both, side);
}

bool overheard(const std::vector<Bytes>& records, std::string_view text) {
  for (const auto& record : records) {
    if (std::string(record.begin(), record.end()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ServerInTheMiddle, ReadsAPlainSessionButBothEndsShowDifferentCodes) {
  Meeting honest;
  honest.in_the_middle = false;
  meet(honest);
  ASSERT_TRUE(honest.viewer_result) << honest.viewer_result.error().one_line();
  const std::string code = code_in(honest.viewer_console.out());
  EXPECT_FALSE(code.empty()) << honest.viewer_console.out();
  EXPECT_EQ(code_in(honest.host_console.out()), code);

  Meeting lied_to;
  meet(lied_to);
  // The session works, and the server has read the password...
  ASSERT_TRUE(lied_to.viewer_result) << lied_to.viewer_result.error().one_line();
  EXPECT_TRUE(overheard(lied_to.heard.from_viewer, kPassword));
  // ...but the two people reading their codes to each other notice.
  const std::string at_viewer = code_in(lied_to.viewer_console.out());
  const std::string at_host = code_in(lied_to.host_console.out());
  ASSERT_FALSE(at_viewer.empty());
  ASSERT_FALSE(at_host.empty());
  EXPECT_NE(at_viewer, at_host);
}

TEST(ServerInTheMiddle, AHostMetBeforeIsRefusedWithAnotherKeyBeforeAnythingIsSent) {
  ScratchFolder folder;
  auto hosts = std::make_shared<identity::PinFile>(folder.path() / "known_devices.txt");
  auto viewers = std::make_shared<identity::PinFile>(folder.path() / "known_viewers.txt");

  Meeting first;
  first.in_the_middle = false;
  first.known_hosts = hosts;
  first.known_viewers = viewers;
  meet(first);
  ASSERT_TRUE(first.viewer_result) << first.viewer_result.error().one_line();
  auto pinned = hosts->find("anfitrión").value();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->value, public_key_text(*host_identity()));
  EXPECT_FALSE(pinned->has_mark(features::kCpace));

  Meeting second;
  second.middle_answers = false;
  second.known_hosts = hosts;
  meet(second);
  ASSERT_FALSE(second.viewer_result);
  const std::string error = second.viewer_result.error().one_line();
  EXPECT_THAT(error, HasSubstr("el equipo anfitrión se presenta con otra clave de identidad"));
  EXPECT_THAT(error, HasSubstr("el servidor podría estar suplantándolo"));
  EXPECT_THAT(error,
              HasSubstr("borra la línea de anfitrión en " + platform::path_text(hosts->path())));
  EXPECT_EQ(second.heard.raw_from_viewer, 0u);
  // The file still names the real host.
  EXPECT_EQ(hosts->find("anfitrión").value()->value, public_key_text(*host_identity()));
}

TEST(ServerInTheMiddle, FailsThePasswordBoundExchangeOnTheFirstSessionAndLearnsNothing) {
  ScratchFolder folder;
  Meeting m;
  m.host_features = with_cpace(features::Side::Callee);
  m.viewer_features = with_cpace(features::Side::Caller);
  m.known_hosts = std::make_shared<identity::PinFile>(folder.path() / "known_devices.txt");
  meet(m);
  ASSERT_FALSE(m.viewer_result);
  EXPECT_EQ(m.viewer_result.error().one_line(),
            "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta");
  EXPECT_THAT(m.host_console.err(), HasSubstr("permiso denegado: contraseña incorrecta"));
  EXPECT_FALSE(m.heard.from_viewer.empty());
  EXPECT_FALSE(overheard(m.heard.from_viewer, kPassword));
  // Nothing is remembered of a session that never got in.
  EXPECT_EQ(m.known_hosts->find("anfitrión").value(), std::nullopt);
}

TEST(ServerInTheMiddle, AHostThatProvedThePasswordOnceMustDoItAgain) {
  ScratchFolder folder;
  auto hosts = std::make_shared<identity::PinFile>(folder.path() / "known_devices.txt");
  Meeting first;
  first.in_the_middle = false;
  first.host_features = with_cpace(features::Side::Callee);
  first.viewer_features = with_cpace(features::Side::Caller);
  first.known_hosts = hosts;
  meet(first);
  ASSERT_TRUE(first.viewer_result) << first.viewer_result.error().one_line();
  EXPECT_THAT(first.viewer_console.out(), HasSubstr("código de verificación: "));
  ASSERT_TRUE(hosts->find("anfitrión").value()->has_mark(features::kCpace));

  // The same key, announced by a server that drops the feature lists.
  Meeting second;
  second.in_the_middle = false;
  second.known_hosts = hosts;
  meet(second);
  ASSERT_FALSE(second.viewer_result);
  EXPECT_THAT(second.viewer_result.error().one_line(),
              HasSubstr("comprobó la contraseña sin que viajara en la última sesión"));
}

TEST(ServerInTheMiddle, AHostNotesAViewerThatComesBackWithAnotherKey) {
  ScratchFolder folder;
  auto viewers = std::make_shared<identity::PinFile>(folder.path() / "known_viewers.txt");
  Meeting first;
  first.in_the_middle = false;
  first.known_viewers = viewers;
  meet(first);
  ASSERT_TRUE(first.viewer_result);
  EXPECT_THAT(first.host_console.err(), Not(HasSubstr("aviso")));
  EXPECT_EQ(viewers->find("visor-7").value()->value, public_key_text(*viewer_identity()));

  Meeting second;  // the impostor's key under the same ID
  second.known_viewers = viewers;
  meet(second);
  EXPECT_THAT(second.host_console.err(),
              HasSubstr("aviso: el equipo visor-7 llega con otra clave de identidad"));
}

// The home screen offers the devices this end was let into, and no other.
TEST(RecentDevicesTest, OnlyAHostThatLetThisEndInIsRemembered) {
  ScratchFolder folder;
  auto recent = std::make_shared<identity::RecentDevices>(folder.path() / "recent_devices.txt");

  const auto meeting = [&recent](std::string host_id, std::string password) {
    auto m = std::make_unique<Meeting>();
    m->in_the_middle = false;
    m->recent_devices = recent;
    m->host_id = std::move(host_id);
    m->password = std::move(password);
    meet(*m);
    return m;
  };
  const auto refused = meeting("215194422", "OTRA");
  EXPECT_FALSE(refused->viewer_result);
  EXPECT_EQ(recent->list().value(), std::vector<std::string>{});

  const auto let_in = meeting("215194422", kPassword);
  ASSERT_TRUE(let_in->viewer_result) << let_in->viewer_result.error().one_line();
  EXPECT_EQ(recent->list().value(), std::vector<std::string>{"215194422"});

  // An ID the connect form could not take is not offered, and that is no error.
  const auto odd = meeting("anfitrión", kPassword);
  ASSERT_TRUE(odd->viewer_result);
  EXPECT_EQ(recent->list().value(), std::vector<std::string>{"215194422"});
  EXPECT_EQ(odd->viewer_console.err(), "");
}

}  // namespace
}  // namespace kalondra::session
