// The driver's pure pieces, and its loop against a scripted rendezvous server on loopback QUIC.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "support/scratch.h"
#include "loopback_server.h"
#include "main/driver.h"
#include "main/password.h"
#include "protocol/msg_stream.h"
#include "quic/quic.h"

namespace kalondra::main {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::ScratchFolder;

TEST(Password, BytesMapOntoTheAlphabetModulo31) {
  struct Case {
    std::array<std::uint8_t, 6> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {{0, 31, 62, 248, 0, 0}, "222222"},  // every multiple of 31 is the first character
      // 30 and 61 the last; 255 = 8·31 + 7; then 1, 8, 29.
      {{30, 61, 255, 1, 8, 29}, "ZZ93AY"},
  };
  for (const auto& c : cases) EXPECT_EQ(password_from_bytes(c.bytes), c.expected);
}

TEST(Password, GeneratedOnesAreSixCharactersOfTheAlphabetAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string p = generate_password();
    ASSERT_EQ(p.size(), 6u);
    for (char c : p) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(Password, AChosenPasswordTheFormCannotTypeIsWarnedAbout) {
  const std::string second =
      "      desde la ventana de otro equipo no se podrá entrar: usa solo mayúsculas y cifras, o "
      "da la contraseña con --password al conectar\n";
  struct Case {
    const char* password;
    const char* first;  // empty: no warning
  };
  const Case cases[] = {
      {"ABC234", ""},
      {"CLAVE-1", ""},
      {"Clave-1",
       "AVISO: la contraseña tiene minúsculas, y el formulario de la ventana no deja escribirla "
       "así\n"},
      {"mi clave",
       "AVISO: la contraseña tiene minúsculas y espacios, y el formulario de la ventana no deja "
       "escribirla así\n"},
      {"a b\tCDEFGHJKMNPQRST",
       "AVISO: la contraseña tiene minúsculas, espacios, caracteres de control y más de 16 "
       "caracteres, y el formulario de la ventana no deja escribirla así\n"},
      {"\u01C5",
       "AVISO: la contraseña tiene letras que el formulario escribe de otra forma, y el "
       "formulario de la ventana no deja escribirla así\n"},
      {"",
       "AVISO: la contraseña está vacía, y el formulario de la ventana no envía una contraseña "
       "vacía\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string first = c.first;
    EXPECT_EQ(password_console_warning(c.password), first.empty() ? "" : first + second);
    EXPECT_EQ(password_window_warning(c.password),
              first.empty() ? "" : "La ventana no deja escribir esta contraseña");
  }
}

TEST(DriverRules, DeadlineAndContinuation) {
  struct Case {
    bool host, window;
    std::optional<std::uint64_t> wait;
    Seconds deadline;
    bool goes_on;
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {true, false, std::nullopt, Seconds(31'536'000), true},
      {false, true, std::nullopt, Seconds(31'536'000), true},
      {true, false, 5, Seconds(31'536'000), true},  // --wait does not shorten a sharing run
      {false, false, 5, Seconds(5), true},
      {false, false, 0, Seconds(0), true},
      {false, false, kMost, Seconds(kMost), true},
      {false, false, std::nullopt, Seconds(10), false},
  };
  for (const auto& c : cases) {
    RunConfig config;
    config.host = c.host;
    config.wait = c.wait;
    EXPECT_EQ(deadline_length(config, c.window), c.deadline) << c.host << c.window;
    EXPECT_EQ(keeps_going(config, c.window), c.goes_on) << c.host << c.window;
  }
}

TEST(DriverRules, ADeadlineBeyondTheClockIsNone) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(deadline_at(now, Seconds(0)), now);
  EXPECT_EQ(deadline_at(now, Seconds(5)), now + 5s);
  EXPECT_EQ(deadline_at(now, Seconds(31'536'000)), now + 31'536'000s);
  for (std::uint64_t length : {most, most / 2, std::uint64_t{1} << 62, std::uint64_t{1} << 40}) {
    EXPECT_EQ(deadline_at(now, Seconds(length)), Clock::time_point::max()) << length;
  }
}

TEST(DriverRules, RetryWaitsGrowToAMinute) {
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (unsigned failures = 0; failures < std::size(expected); ++failures) {
    EXPECT_EQ(retry_delay(failures).count(), expected[failures]) << failures;
  }
  EXPECT_EQ(retry_delay(1000).count(), 60);
}

TEST(DriverRules, ScreenLineAndIdBlock) {
  EXPECT_EQ(screen_ready_line({.number = 1, .width = 1920, .height = 1080, .primary = true}),
            "pantalla 1 — 1920x1080 (principal) · captura lista\n");
  EXPECT_EQ(screen_ready_line({.number = 2, .width = 800, .height = 600, .primary = false}),
            "pantalla 2 — 800x600 · captura lista\n");
  const std::string head =
      "\n  ID:          123456789\n  Contraseña:  AB3CDE\n\n"
      "Da esos dos datos a quien te vaya a ayudar.\n";
  const std::string tail = "esperando conexiones — cierra esta ventana para terminar\n";
  EXPECT_EQ(id_block("123456789", "AB3CDE", false), head + tail);
  EXPECT_EQ(id_block("123456789", "AB3CDE", true),
            head + "(solo podrán mirar: el control está desactivado)\n" + tail);
}

// A rendezvous server that registers any device as "4242" and then plays a script: it sends the
// given messages, then either finishes the signalling stream or keeps reading until the client
// goes away. Everything the client sent after registering is recorded by type.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<protocol::Msg> script, bool close_after)
      : script_(std::move(script)), close_after_(close_after) {
    server_ = start_quic_server(io_, "127.0.0.1:0", cert_);
    if (!server_) return;
    address_ = "127.0.0.1:" + std::to_string(server_->local_endpoint().port());
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    if (server_) boost::asio::post(io_, [this] { server_->close(); });
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  const quic::SelfSigned& certificate() const { return cert_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Task<void> serve() {
    auto connection = co_await server_->accept();
    if (!connection) co_return;
    auto stream = co_await (*connection)->accept_stream();
    if (!stream) co_return;
    protocol::MsgStream msgs(*stream);
    if (!co_await msgs.read_msg()) co_return;  // hello
    protocol::Msg challenge;
    challenge.type = "challenge";
    const std::uint8_t nonce[] = {1, 2, 3, 4, 5};
    challenge.nonce = base64::encode(nonce);
    if (!co_await msgs.write_msg(challenge)) co_return;
    if (!co_await msgs.read_msg()) co_return;  // proof
    protocol::Msg registered;
    registered.type = "registered";
    registered.id = "4242";
    registered.endpoint = "127.0.0.1:9";
    if (!co_await msgs.write_msg(registered)) co_return;
    for (const auto& m : script_) {
      if (!co_await msgs.write_msg(m)) co_return;
    }
    if (close_after_) {
      (void)co_await msgs.stream().finish();
    }
    for (;;) {
      auto m = co_await msgs.read_msg();
      if (!m) co_return;
      std::lock_guard lock(mutex_);
      received_.push_back(m->type);
    }
  }

  std::vector<protocol::Msg> script_;
  bool close_after_;
  quic::SelfSigned cert_ = loopback_certificate();
  boost::asio::io_context io_;
  std::shared_ptr<quic::Server> server_;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

struct DriverRun {
  Result<> result;
  std::string out, err;
};

DriverRun run_against(const ScriptedServer& server, RunConfig config,
                      std::chrono::steady_clock::duration heartbeat = 1h) {
  ScratchFolder home;
  config.server = server.address();
  config.insecure = true;
  config.identity = home / "identity.json";
  config.no_window = true;

  auto lines = std::make_shared<DriverRun>();
  auto mutex = std::make_shared<std::mutex>();
  DriverHooks hooks;
  hooks.heartbeat_period = heartbeat;
  hooks.console.out = [lines, mutex](std::string_view t) {
    std::lock_guard lock(*mutex);
    lines->out += t;
  };
  hooks.console.err = [lines, mutex](std::string_view t) {
    std::lock_guard lock(*mutex);
    lines->err += t;
  };

  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, run_driver(config, nullptr, hooks), boost::asio::use_future);
  std::thread worker([&io] { io.run(); });
  DriverRun r;
  r.result = done.get();
  // The driver leaves nothing behind: its runtime runs out of work by itself.
  worker.join();
  std::lock_guard lock(*mutex);
  r.out = lines->out;
  r.err = lines->err;
  // A fresh home: the server's certificate is met for the first time, and the run says so first.
  const std::string first = first_meeting_line(server.address(), server.certificate());
  EXPECT_EQ(r.err.substr(0, first.size()), first);
  if (r.err.starts_with(first)) r.err.erase(0, first.size());
  return r;
}

const std::string kRegistered = "registrado como 4242 (visto desde 127.0.0.1:9)\n";

protocol::Msg msg(std::string type) {
  protocol::Msg m;
  m.type = std::move(type);
  return m;
}

TEST(DriverLoop, AnswersAndNoticesAsTheConsoleShowsThem) {
  auto lookup_ok = [](bool online, std::optional<std::string> endpoint) {
    protocol::Msg m = msg("lookup_ok");
    m.id = "77";
    m.online = online;
    m.endpoint = std::move(endpoint);
    return m;
  };
  protocol::Msg lookup_fail = msg("lookup_fail");
  lookup_fail.id = "77";
  lookup_fail.reason = "dispositivo desconocido";
  protocol::Msg error = msg("error");
  error.message = "demasiadas peticiones";
  error.code = "rate";
  protocol::Msg incoming = msg("incoming");
  incoming.from_id = "9";
  incoming.from_pubkey = "AAAA";  // no ticket
  protocol::Msg ready_bare = msg("connect_ready");
  ready_bare.to_id = "5";
  protocol::Msg ready = ready_bare;
  ready.ticket = "t";
  ready.to_pubkey = "AAAA";
  protocol::Msg ready_no_id = ready;
  ready_no_id.to_id.reset();

  struct Case {
    const char* name;
    std::vector<protocol::Msg> script;
    bool close_after;
    bool host = false;
    std::optional<std::uint64_t> wait;
    std::optional<std::string> connect;
    std::string out, err;
    std::string error;  // one-line error; empty: success
  };
  const Case cases[] = {
      {"online",
       {lookup_ok(true, "1.2.3.4:5")},
       false,
       false,
       {},
       {},
       "encontrado 77: en línea desde 1.2.3.4:5\n",
       "",
       ""},
      {"offline",
       {lookup_ok(false, "1.2.3.4:5")},
       false,
       false,
       {},
       {},
       "encontrado 77: desconectado\n",
       "",
       ""},
      {"unknown",
       {lookup_fail},
       false,
       false,
       {},
       {},
       "no se pudo usar 77: dispositivo desconocido\n",
       "",
       ""},
      // The first answer ends a console look-up; what follows is never read.
      {"first answer ends",
       {error, msg("raro")},
       false,
       false,
       {},
       {},
       "error del servidor: demasiadas peticiones (rate)\n",
       "",
       ""},
      // With --wait the loop goes on until the server closes the stream.
      {"wait",
       {msg("pong"), msg("raro"), msg("error")},
       true,
       false,
       30,
       {},
       "mensaje inesperado: raro\nerror del servidor:  ()\n",
       "",
       "leyendo del servidor: el servidor cerró la conexión"},
      {"incoming without ticket",
       {incoming},
       true,
       true,
       {},
       {},
       "conexión entrante de 9\n",
       "aviso de entrante sin vale o clave; se ignora\n",
       "leyendo del servidor: el servidor cerró la conexión"},
      {"incoming when not sharing",
       {incoming},
       true,
       false,
       30,
       {},
       "conexión entrante de 9\n",
       "",
       "leyendo del servidor"},
      {"ready without ticket",
       {ready_bare},
       false,
       false,
       {},
       "5",
       "conectado con 5\n",
       "el servidor no mandó vale o clave\n",
       ""},
      {"ready without password",
       {ready},
       false,
       false,
       {},
       "5",
       "conectado con 5\n",
       "falta la contraseña del otro equipo\n",
       ""},
      {"ready without to_id",
       {ready_no_id},
       false,
       false,
       {},
       "5",
       "conectado con \n",
       "falta la contraseña del otro equipo\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.close_after);
    RunConfig config;
    config.host = c.host;
    config.test_pattern = true;
    config.password = c.host ? std::optional<std::string>("ABC234") : std::nullopt;
    config.wait = c.wait;
    config.connect = c.connect;
    if (!c.connect) config.lookup = "77";
    auto r = run_against(server, config);
    std::string out = r.out;
    ASSERT_EQ(out.rfind(kRegistered, 0), 0u) << out << r.err;
    out.erase(0, kRegistered.size());
    if (c.host) out.erase(0, id_block("4242", "ABC234", false).size());
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << r.result.error().one_line();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().one_line().rfind(c.error, 0), 0u) << r.result.error().one_line();
    }
  }
}

TEST(DriverLoop, AHostWarnsOfAPasswordTheWindowCannotType) {
  ScriptedServer server({}, true);
  RunConfig config;
  config.host = true;
  config.test_pattern = true;
  config.password = "Clave-1";
  auto r = run_against(server, config);
  EXPECT_EQ(r.out,
            kRegistered + id_block("4242", "Clave-1", false) + password_console_warning("Clave-1"));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(password_console_warning("Clave-1").empty());
}

TEST(DriverLoop, DeadlineWithWaitAndHeartbeat) {
  struct Case {
    std::chrono::steady_clock::duration heartbeat;
    bool pings;
  };
  // A period longer than the run: its immediate first expiry sends nothing. A short one: pings.
  for (const auto& c : {Case{1h, false}, Case{50ms, true}}) {
    ScriptedServer server({}, false);
    RunConfig config;
    config.lookup = "77";  // the scripted server never answers it
    config.wait = 1;
    auto r = run_against(server, config, c.heartbeat);
    ASSERT_TRUE(r.result) << r.result.error().one_line();
    EXPECT_EQ(r.out, kRegistered + "tiempo de espera agotado\n");
    auto got = server.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "lookup");
    std::vector<std::string> after(got.begin() + 1, got.end());
    EXPECT_EQ(after.empty(), !c.pings);
    for (const auto& t : after) EXPECT_EQ(t, "ping");
  }
}

}  // namespace
}  // namespace kalondra::main
