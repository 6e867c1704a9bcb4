// The service and the kalondra-server program over real QUIC on loopback.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "protocol/msg_stream.h"
#include "quic/quic.h"
#include "rendezvous/fixtures.h"
#include "rendezvous/service.h"
#include "support/child_process.h"
#include "support/scratch.h"

// Exercises the rendezvous service over loopback QUIC twice: in-process, on an io_context with two
// threads, and as a child program whose ports are read from its output. Both tests enter through
// join(), which runs the hello, challenge, proof and registered exchange. The in-process test then
// looks up a peer, connects, and has open_relay() turn each ticket into stream halves that trade()
// pumps both ways at once. The fixture's coroutines run on its own threads while the test thread
// blocks on a future, so those threads must already be running when run() is called.
extern char** environ;

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing::KeyPair;
using testing::msg;

// The span borrows the string's storage, so the string must stay alive and unchanged until the
// write that uses it has completed.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Move-only, because of the unique_ptr. Members are destroyed in reverse order, so the signalling
// stream is released before this reference to its connection.
struct QuicClient {
  std::shared_ptr<quic::Connection> conn;
  std::unique_ptr<protocol::MsgStream> signalling;
  KeyPair keys;
  std::string id, endpoint;
};

// Connects, opens the signalling stream and registers with a signed challenge.
Task<Result<QuicClient>> join(udp::endpoint server) {
  QuicClient c;
  quic::ClientConfig config;  // a named value: g++ 12 mishandles braced temporaries in co_await
  config.server_name = "localhost";
  config.insecure = true;
  auto conn = co_await quic::connect(server, config);
  if (!conn) co_return std::unexpected(conn.error());
  c.conn = *conn;
  auto stream = co_await c.conn->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  c.signalling = std::make_unique<protocol::MsgStream>(*stream);
  auto hello = msg("hello");
  hello.pubkey = c.keys.pubkey();
  hello.version = "kalondra/0.1.0";
  if (auto w = co_await c.signalling->write_msg(hello); !w) co_return std::unexpected(w.error());
  auto challenge = co_await c.signalling->read_msg();
  if (!challenge) co_return std::unexpected(challenge.error());
  auto nonce = base64::decode(challenge->nonce.value_or(""));
  if (!nonce) co_return fail("challenge sin nonce");
  auto proof = msg("proof");
  proof.signature = c.keys.sign(*nonce);
  if (auto w = co_await c.signalling->write_msg(proof); !w) co_return std::unexpected(w.error());
  auto registered = co_await c.signalling->read_msg();
  if (!registered) co_return std::unexpected(registered.error());
  if (registered->type != "registered")
    co_return fail("se esperaba registered, llegó " + registered->type);
  c.id = registered->id.value_or("");
  c.endpoint = registered->endpoint.value_or("");
  co_return c;
}

Task<Result<protocol::MsgStream::Halves>> open_relay(quic::Connection& conn, std::string ticket) {
  auto stream = co_await conn.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  protocol::MsgStream lines(*stream);
  auto open = msg("relay_open");
  open.ticket = std::move(ticket);
  if (auto w = co_await lines.write_msg(open); !w) co_return std::unexpected(w.error());
  auto ok = co_await lines.read_msg();
  if (!ok) co_return std::unexpected(ok.error());
  if (ok->type != "relay_ok")
    co_return fail("el servidor rechazó el túnel: " + ok->message.value_or(ok->type));
  co_return std::move(lines).into_halves();
}

// Writes `data` and finishes while reading the other direction to its end.
Task<Result<std::string>> trade(protocol::MsgStream::Halves& h, const std::string& data) {
  // Both lambdas are coroutines that reach their captures through the closure object, so they are
  // named locals that live in this frame until the combined await below is over.
  auto send = [&]() -> Task<Result<>> {
    auto w = co_await h.writer->write_all(bytes_of(data));
    if (!w) co_return w;
    // Finishing the write side is what lets the peer's receive loop see a zero-length read and
    // return.
    co_return co_await h.writer->finish();
  };
  auto receive = [&]() -> Task<Result<std::string>> {
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    // Relay bytes may have arrived together with the relay_ok line and be sitting in the reader's
    // buffer. They are taken out first because the loop below reads the underlying stream directly
    // and would otherwise miss the start of the payload.
    const std::size_t early = h.reader.buffered();
    if (early > 0) {
      std::vector<std::uint8_t> first(early);
      co_await h.reader.read_exact(first);
      got.append(first.begin(), first.end());
    }
    for (;;) {
      auto n = co_await h.reader.stream().read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return got;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // Both directions run at once: with payloads of megabytes, two sides that each wrote everything
  // before reading could block each other once the flow-control windows filled.
  auto [sent, got] = co_await (send() && receive());
  if (!sent) co_return std::unexpected(sent.error());
  co_return got;
}

// Repeatable pseudo-random bytes: the same length and seed give the same string. The 32-bit state
// wraps on overflow, and the top byte is used because the low bits of such a generator repeat
// after short periods. With seed 1 the first state is 1664525 + 1013904223 = 1015568748, whose top
// byte is 60.
std::string payload(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class QuicEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::move(Registry::open(":memory:").value());
    hub_ = std::make_unique<Hub>(*registry_, clock_, Limits{}, [](std::string_view) {});
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto cert = quic::make_self_signed("localhost");
    ASSERT_TRUE(cert) << cert.error().one_line();
    auto server = quic::Server::create(
        io_.get_executor(),
        quic::ServerConfig{"127.0.0.1:0", cert->cert_pem, cert->key_pem, 90'000ms});
    ASSERT_TRUE(server) << server.error().one_line();
    server_ = *server;
    service_ = std::make_unique<Service>(io_.get_executor(), *hub_);
    asio::co_spawn(io_, service_->run(server_), asio::detached);
  }

  // Also runs when an ASSERT in SetUp stopped it early, hence the null checks on service_. The
  // service gets up to 300 waits of 10 ms, about three seconds, to finish its tasks while the
  // threads still serve them. Then io_.stop() makes run() return even if work remains, so the
  // joins can complete.
  void TearDown() override {
    if (service_) service_->stop();
    for (int i = 0; i < 300 && service_ && service_->running_tasks() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks the calling thread until the task ends and rethrows what it threw. Call it from the
  // test thread, not from a coroutine on io_, where it would hold up one of the two threads.
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // The server was bound to port 0, so the port the system picked has to be asked for.
  udp::endpoint endpoint() const {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), server_->local_endpoint().port());
  }

  // Declaration order matters: members are destroyed from the bottom up, so the service and server
  // go before io_, and the hub goes before the registry and clock it was given.
  SteadyClock clock_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Hub> hub_;
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<quic::Server> server_;
  std::unique_ptr<Service> service_;
};

TEST_F(QuicEndToEndTest, TwoDevicesRegisterConnectAndRelayLargePayloads) {
  auto up = payload(3'000'000, 1), down = payload(1'000'000, 2);
  // The lambda is called at once, and its closure lives until the end of this full expression,
  // after run() has returned, so capturing by reference holds across the suspensions.
  auto outcome = run([&]() -> Task<Result<std::pair<std::string, std::string>>> {
    auto viewer = co_await join(endpoint());
    if (!viewer) co_return std::unexpected(viewer.error());
    auto host = co_await join(endpoint());
    if (!host) co_return std::unexpected(host.error());
    // EXPECT rather than ASSERT throughout this coroutine: a fatal assertion expands to a plain
    // return, which a coroutine may not contain.
    EXPECT_NE(viewer->id, host->id);
    EXPECT_TRUE(viewer->endpoint.starts_with("127.0.0.1:")) << viewer->endpoint;

    auto lookup = msg("lookup");
    lookup.target_id = host->id;
    co_await viewer->signalling->write_msg(lookup);
    auto found = co_await viewer->signalling->read_msg();
    EXPECT_TRUE(found && found->type == "lookup_ok" && found->online);

    auto connect = msg("connect");
    connect.target_id = host->id;
    co_await viewer->signalling->write_msg(connect);
    auto ready = co_await viewer->signalling->read_msg();
    auto incoming = co_await host->signalling->read_msg();
    if (!ready || !ready->ticket || !incoming || !incoming->ticket) co_return fail("sin ticket");
    EXPECT_EQ(ready->to_pubkey, host->keys.pubkey());
    EXPECT_EQ(incoming->from_pubkey, viewer->keys.pubkey());

    using namespace asio::experimental::awaitable_operators;
    auto [v, h] = co_await (open_relay(*viewer->conn, *ready->ticket) &&
                            open_relay(*host->conn, *incoming->ticket));
    if (!v) co_return std::unexpected(v.error());
    if (!h) co_return std::unexpected(h.error());
    // Each side sends its payload and returns what it received from the other.
    auto [at_viewer, at_host] = co_await (trade(*v, up) && trade(*h, down));
    if (!at_host) co_return std::unexpected(at_host.error());
    if (!at_viewer) co_return std::unexpected(at_viewer.error());

    // The signalling stream still answers after the relay.
    co_await viewer->signalling->write_msg(msg("ping"));
    auto pong = co_await viewer->signalling->read_msg();
    EXPECT_TRUE(pong && pong->type == "pong");
    co_await viewer->conn->close();
    co_await host->conn->close();
    // The host received what the viewer sent, so the first element is compared with up and the
    // second with down.
    co_return std::pair(*at_host, *at_viewer);
  }());
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(outcome->first.size(), up.size());
  // Compared as a bool so that a mismatch does not print megabytes of payload.
  EXPECT_TRUE(outcome->first == up);  // byte-exact, and ended by the sender's finish
  EXPECT_EQ(outcome->second.size(), down.size());
  EXPECT_TRUE(outcome->second == down);
}

// The first answer on a new stream that presents `ticket`.
Task<Result<protocol::Msg>> present_again(quic::Connection& conn, std::string ticket) {
  auto stream = co_await conn.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  protocol::MsgStream lines(*stream);
  auto open = msg("relay_open");
  open.ticket = std::move(ticket);
  if (auto w = co_await lines.write_msg(open); !w) co_return std::unexpected(w.error());
  co_return co_await lines.read_msg();
}

// A ticket presented once more, by either side, once its relay is joined: that stream is
// refused with a reason, and the relay goes on carrying both ways.
TEST_F(QuicEndToEndTest, TicketPresentedAgainLeavesItsRelayAlone) {
  auto outcome = run([&]() -> Task<Result<std::pair<std::string, std::string>>> {
    auto viewer = co_await join(endpoint());
    if (!viewer) co_return std::unexpected(viewer.error());
    auto host = co_await join(endpoint());
    if (!host) co_return std::unexpected(host.error());
    auto connect = msg("connect");
    connect.target_id = host->id;
    co_await viewer->signalling->write_msg(connect);
    auto ready = co_await viewer->signalling->read_msg();
    auto incoming = co_await host->signalling->read_msg();
    if (!ready || !ready->ticket || !incoming || !incoming->ticket) co_return fail("sin ticket");
    using namespace asio::experimental::awaitable_operators;
    auto [v, h] = co_await (open_relay(*viewer->conn, *ready->ticket) &&
                            open_relay(*host->conn, *incoming->ticket));
    if (!v) co_return std::unexpected(v.error());
    if (!h) co_return std::unexpected(h.error());
    for (QuicClient* side : {&*viewer, &*host}) {
      auto again = co_await present_again(*side->conn, *ready->ticket);
      EXPECT_TRUE(again && again->type == "error" && !again->message.value_or("").empty())
          << (again ? protocol::to_json(*again) : again.error().one_line());
    }
    auto [at_viewer, at_host] = co_await (trade(*v, "del visor") && trade(*h, "del anfitrión"));
    if (!at_host) co_return std::unexpected(at_host.error());
    if (!at_viewer) co_return std::unexpected(at_viewer.error());
    co_await viewer->conn->close();
    co_await host->conn->close();
    co_return std::pair(*at_host, *at_viewer);
  }());
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(outcome->first, "del visor");
  EXPECT_EQ(outcome->second, "del anfitrión");
}

// GET `target` from the operator's port: the status and the body.
std::pair<unsigned, std::string> http_get(unsigned short port, const std::string& target) {
  namespace http = boost::beast::http;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.body()};
}

// The program is built beside this test: <build>/tests/rendezvous/ and <build>/src/rendezvous/.
std::string server_program() {
  std::filesystem::path build =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "..";
  if (const char* dir = std::getenv("KALONDRA_BINARY_DIR")) build = dir;
  return (build / "src" / "rendezvous" / "kalondra-server").string();
}

// The program itself: announces its ports, serves a registration and its figures, stops cleanly
// on SIGTERM.
TEST(ServerProgramTest, ListensRegistersAndStopsOnSigterm) {
  std::string program = server_program();
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  // The registry, and the self-signed certificate beside it, in a folder of this test's own.
  kalondra::testing::ScratchFolder folder;
  std::string db = (folder / "registry.db").string();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--self-signed",
                                   "--db",  db,         "--metrics",   "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Should a check below fail, the program we started does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  auto read_line = [&] {
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string first_line = read_line();
  const std::string prefix = "escuchando en 127.0.0.1:";
  ASSERT_TRUE(first_line.starts_with(prefix)) << first_line;
  const auto port = static_cast<unsigned short>(std::stoi(first_line.substr(prefix.size())));
  const std::string second_line = read_line();
  const std::string metrics_prefix = "métricas en http://127.0.0.1:";
  ASSERT_TRUE(second_line.starts_with(metrics_prefix)) << second_line;
  ASSERT_TRUE(second_line.ends_with("/metrics")) << second_line;
  const auto metrics_port =
      static_cast<unsigned short>(std::stoi(second_line.substr(metrics_prefix.size())));
  EXPECT_EQ(http_get(metrics_port, "/health"), std::pair(200u, std::string("ok\n")));

  {
    asio::io_context io;
    auto done = asio::co_spawn(io, join(udp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
                               asio::use_future);
    std::thread t([&] { io.run(); });
    auto client = done.get();
    EXPECT_TRUE(client) << client.error().one_line();
    if (client) {
      EXPECT_EQ(client->id.size(), 9u);
      auto [status, figures] = http_get(metrics_port, "/metrics");
      EXPECT_EQ(status, 200u);
      EXPECT_NE(figures.find("\nkalondra_server_devices_online 1\n"), std::string::npos) << figures;
      EXPECT_NE(figures.find("\nkalondra_server_connections 1\n"), std::string::npos) << figures;
      // The registration went through the registry: at least its two calls were timed.
      EXPECT_EQ(figures.find("\nkalondra_server_registry_call_seconds_count 0\n"),
                std::string::npos)
          << figures;
      asio::co_spawn(io, client->conn->close(), asio::use_future).get();
    }
    client = fail("");
    io.stop();
    t.join();
  }

  // An operator's connection held open, half a request sent, does not hold up the stop.
  asio::io_context held_io;
  asio::ip::tcp::socket held(held_io);
  held.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), metrics_port));
  asio::write(held, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n")));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

// --self-signed makes its pair once beside the registry and logs the certificate's fingerprint;
// restarted, it serves the same certificate.
TEST(ServerProgramTest, SelfSignedCertificateOutlivesARestart) {
  kalondra::testing::ScratchFolder folder;
  const auto db = folder / "registro" / "registry.db";
  const auto cert_file = folder / "registro" / "self-signed.pem";
  std::vector<std::string> lines;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const auto err = folder / ("server" + std::to_string(start) + ".err");
    auto server = kalondra::testing::ChildProcess::start(
        {server_program(), "--listen", "127.0.0.1:0", "--self-signed", "--db", db.string()}, {},
        err.string());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->read_until("escuchando en ", 60s));
    // The log line follows the listening one.
    std::string log;
    for (int i = 0; i < 600 && log.find("huella SHA-256") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      log = kalondra::testing::read_text(err);
    }
    server->stop(SIGTERM);
    const auto at = log.find("certificado autofirmado en ");
    ASSERT_NE(at, std::string::npos) << log;
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  }
  auto cert = kalondra::testing::read_text(cert_file);
  auto key = kalondra::testing::read_text(folder / "registro" / "self-signed.key");
  auto fingerprint = quic::key_pair_fingerprint(cert, key);
  ASSERT_TRUE(fingerprint) << fingerprint.error().one_line();
  const std::string expected = "certificado autofirmado en " + cert_file.string() +
                               ", huella SHA-256 " + quic::fingerprint_text(*fingerprint);
  EXPECT_EQ(lines, std::vector<std::string>(2, expected));
}

}  // namespace
}  // namespace kalondra::rendezvous
