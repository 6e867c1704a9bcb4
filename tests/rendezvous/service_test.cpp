// The service's stream handling on in-memory connections: signalling, relay set-up, refusals.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/msg_stream.h"
#include "rendezvous/fake_connection.h"
#include "rendezvous/fixtures.h"
#include "rendezvous/service.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using testing::FakeConnection;
using testing::KeyPair;
using testing::msg;

// A view of the string, not a copy, so the string has to outlive the write. A temporary made
// inside the co_await expression does: it lives until the whole expression has finished.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// One client of the service: a connection, its signalling stream, its identity.
struct Client {
  Client(asio::io_context& io, Service& service, std::string remote,
         std::size_t capacity = 64 * 1024)
      : conn(std::make_shared<FakeConnection>(io.get_executor(), std::move(remote), capacity)) {
    asio::co_spawn(io, service.serve(conn), asio::detached);
    signalling_stream = conn->open_client_stream();
    signalling = std::make_unique<protocol::MsgStream>(signalling_stream);
  }

  Task<void> register_device() {
    auto hello = msg("hello");
    hello.pubkey = keys.pubkey();
    hello.version = "kalondra/0.1.0";
    EXPECT_TRUE(co_await signalling->write_msg(hello));
    auto challenge = co_await signalling->read_msg();
    EXPECT_TRUE(challenge && challenge->type == "challenge");
    auto proof = msg("proof");
    proof.signature = keys.sign(
        base64::decode(challenge->nonce.value_or("")).value_or(std::vector<std::uint8_t>{}));
    EXPECT_TRUE(co_await signalling->write_msg(proof));
    auto registered = co_await signalling->read_msg();
    EXPECT_TRUE(registered && registered->type == "registered");
    id = registered->id.value_or("");
  }

  // Opens a media stream with "relay_open"; `extra` goes out in the same write, behind the line.
  Task<std::unique_ptr<protocol::MsgStream>> open_relay(std::string ticket,
                                                        std::string extra = "") {
    auto stream = conn->open_client_stream();
    streams.push_back(stream);
    auto open = msg("relay_open");
    open.ticket = std::move(ticket);
    std::string text = protocol::to_json(open) + "\n" + extra;
    EXPECT_TRUE(co_await stream->write_all(bytes_of(text)));
    co_return std::make_unique<protocol::MsgStream>(stream);
  }

  // Ends everything this client has open, so that the service's tasks end too.
  void leave() {
    // A service task still waiting on a stream keeps io_.run() from returning, so a test body that
    // skips this can hang.
    signalling_stream->reset();
    for (auto& s : streams) s->reset();
    conn->drop();
  }

  std::shared_ptr<FakeConnection> conn;
  ByteStreamPtr signalling_stream;
  std::unique_ptr<protocol::MsgStream> signalling;
  std::vector<ByteStreamPtr> streams;
  KeyPair keys;
  std::string id;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    registry_ = std::move(Registry::open(":memory:").value());
    hub_ = std::make_unique<Hub>(*registry_, clock_, Limits{}, [this](std::string_view line) {
      if (std::getenv("KALONDRA_TEST_LOG")) {
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      }
      log_.emplace_back(line);
    });
    service_ = std::make_unique<Service>(io_.get_executor(), *hub_);
  }

  // Runs the test body to the end, then every task the service started.
  void run(std::function<Task<void>()> body) {
    // body is a parameter of run(), so the closure and what it holds outlive the coroutine. The
    // future carries an exception thrown in the body to get(), which rethrows it here.
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    io_.run();
    done.get();
  }

  // Later members are built from earlier ones: hub_ from registry_ and clock_, service_ from io_
  // and hub_. Members are destroyed in reverse, so service_ goes before the two it was built from.
  testing::FakeClock clock_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Hub> hub_;
  asio::io_context io_;
  std::unique_ptr<Service> service_;
  std::vector<std::string> log_;
};

// Registers both clients and has `from` ask to reach `to`: the answer `from` gets, and the
// notice `to` gets.
Task<std::pair<Result<protocol::Msg>, Result<protocol::Msg>>> pair_up(Client& from, Client& to) {
  // Both register before the connect, since the request names its target by the id that
  // registration gave it. The two results keep their order: the asker's answer first.
  co_await from.register_device();
  co_await to.register_device();
  auto connect = msg("connect");
  connect.target_id = to.id;
  co_await from.signalling->write_msg(connect);
  auto ready = co_await from.signalling->read_msg();
  auto incoming = co_await to.signalling->read_msg();
  co_return std::pair(std::move(ready), std::move(incoming));
}

// An "error" message with this code.
void expect_error(const Result<protocol::Msg>& answer, const std::string& code) {
  EXPECT_TRUE(answer && answer->type == "error")
      << (answer ? protocol::to_json(*answer) : answer.error().one_line());
  if (answer) {
    EXPECT_EQ(answer->code, code);
  }
}

// Reads the stream to its end; the bytes, or the error that stopped it.
Task<Result<std::string>> drain(protocol::BufferedReader& in) {
  // Empties the reader's buffer first, then reads the stream beneath it. Bytes that arrived
  // together with the last message line are in that buffer and would otherwise be missing from the
  // result.
  std::string got;
  std::uint8_t buf[4096];
  while (in.buffered() > 0) {
    // Asks for no more than is buffered: 10000 bytes come out as 4096, 4096 and 1808.
    auto n = std::min(in.buffered(), sizeof buf);
    co_await in.read_exact(std::span(buf, n));
    got.append(reinterpret_cast<char*>(buf), n);
  }
  for (;;) {
    auto n = co_await in.stream().read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(ServiceTest, ConnectsTwoDevicesThroughARelay) {
  run([&]() -> Task<void> {
    Client viewer(io_, *service_, "192.0.2.1:4000"), host(io_, *service_, "192.0.2.2:5000");
    auto [ready, incoming] = co_await pair_up(viewer, host);
    EXPECT_TRUE(ready && ready->type == "connect_ready");
    EXPECT_TRUE(incoming && incoming->type == "incoming");
    EXPECT_EQ(incoming->from_endpoint, "192.0.2.1:4000");
    EXPECT_EQ(ready->ticket, incoming->ticket);

    // The viewer's first handshake bytes follow its relay_open at once; they must not be lost.
    auto v = co_await viewer.open_relay(*ready->ticket, "viewer first|");
    auto h = co_await host.open_relay(*incoming->ticket);
    auto v_ok = co_await v->read_msg();
    auto h_ok = co_await h->read_msg();
    EXPECT_TRUE(v_ok && v_ok->type == "relay_ok");
    EXPECT_TRUE(h_ok && h_ok->type == "relay_ok");

    auto vh = std::move(*v).into_halves();
    auto hh = std::move(*h).into_halves();
    std::string big(1'500'000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          EXPECT_TRUE(co_await vh.writer->write_all(bytes_of(big)));
          EXPECT_TRUE(co_await vh.writer->finish());
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          EXPECT_TRUE(co_await hh.writer->write_all(bytes_of("host reply")));
          EXPECT_TRUE(co_await hh.writer->finish());
        },
        asio::detached);
    using namespace asio::experimental::awaitable_operators;
    auto [at_v, at_host] = co_await (drain(vh.reader) && drain(hh.reader));
    EXPECT_TRUE(at_host);
    EXPECT_TRUE(*at_host == "viewer first|" + big);
    EXPECT_EQ(at_v.value_or("?"), "host reply");
    viewer.leave();
    host.leave();
  });
  bool closed_logged = false;
  for (const auto& line : log_) {
    if (line.find("túnel cerrado") != std::string::npos) {
      closed_logged = true;
      EXPECT_NE(line.find("1500013 bytes"), std::string::npos) << line;
      EXPECT_NE(line.find("10 bytes"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(closed_logged);
  EXPECT_EQ(hub_->open_relays("x"), 0u);
  // The operator's figures: every byte either way, and no relay left counted.
  const auto figures = hub_->metrics().snapshot();
  EXPECT_EQ(figures.bytes_relayed, 1'500'013u + 10u);
  EXPECT_EQ(figures.relays_active, 0u);
}

TEST_F(ServiceTest, UnreadableSignallingLineGetsAnErrorThenTheEnd) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The last case has no newline, so it is refused for its length before any line is complete.
  std::vector<Case> cases = {
      {"not JSON", "hola\n"},
      {"trailing text", "{\"type\":\"ping\"} x\n"},
      {"no type", "{\"id\":\"1\"}\n"},
      {"invalid UTF-8", std::string("{\"type\":\"\xff\"}\n")},
      {"line too long", std::string(20000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> Task<void> {
      Client client(io_, *service_, "192.0.2.9:1");
      EXPECT_TRUE(co_await client.signalling_stream->write_all(bytes_of(c.bytes)));
      auto answer = co_await client.signalling->read_msg();
      expect_error(answer, "mensaje_no_valido");
      auto end = co_await client.signalling->read_msg();
      EXPECT_FALSE(end);
      if (!end) {
        EXPECT_EQ(end.error().kind(), ErrorKind::EndOfStream) << end.error().one_line();
      }
      client.leave();
    });
    // run() leaves the io_context stopped. Without restart() the next round would execute nothing
    // and done.get() in run() would wait for ever.
    io_.restart();
  }
}

TEST_F(ServiceTest, RefusesMediaStreamsWithoutAGoodTicket) {
  run([&]() -> Task<void> {
    Client a(io_, *service_, "192.0.2.3:1"), b(io_, *service_, "192.0.2.4:1");
    auto [ready, incoming] = co_await pair_up(a, b);

    struct Case {
      const char* what;
      std::string first_line;
      const char* code;
    };
    std::vector<Case> cases = {
        {"ping instead of relay_open", "{\"type\":\"ping\"}\n", "se_esperaba_relay_open"},
        {"relay_open without ticket", "{\"type\":\"relay_open\"}\n", "se_esperaba_relay_open"},
        {"unknown ticket", "{\"type\":\"relay_open\",\"ticket\":\"abc\"}\n", "ticket_no_valido"},
        {"garbage", "\x01\x02\n", "mensaje_no_valido"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The cases use a's connection, which is registered and holds a real ticket, so it is the
      // first line alone that causes the refusal.
      auto s = a.conn->open_client_stream();
      a.streams.push_back(s);
      co_await s->write_all(bytes_of(c.first_line));
      protocol::MsgStream lines(s);
      auto answer = co_await lines.read_msg();
      expect_error(answer, c.code);
      EXPECT_FALSE(co_await lines.read_msg());  // then the stream ends
    }
    // The ticket belongs to a's and b's connections only; on a third connection it is refused.
    Client c(io_, *service_, "192.0.2.5:1");
    // c registers first, so the refusal cannot come from a missing registration. The ticket is
    // real and neither side has used it yet.
    co_await c.register_device();
    auto stolen = co_await c.open_relay(*ready->ticket);
    auto answer = co_await stolen->read_msg();
    expect_error(answer, "ticket_no_valido");
    a.leave();
    b.leave();
    c.leave();
  });
}

TEST_F(ServiceTest, WaitingSideLearnsWhenTheOtherSideLeaves) {
  run([&]() -> Task<void> {
    Client a(io_, *service_, "192.0.2.6:1"), b(io_, *service_, "192.0.2.7:1");
    auto [ready, incoming] = co_await pair_up(a, b);
    auto waiting = co_await a.open_relay(*ready->ticket);
    b.leave();  // b never opens its side
    auto answer = co_await waiting->read_msg();
    expect_error(answer, "sin_pareja");
    a.leave();
  });
}

// A ticket presented a second time, by either side, before or after the two ends met: the second
// stream gets a clear refusal and the relay of the first ones goes on untouched.
TEST_F(ServiceTest, SecondRelayOpenWithTheSameTicketLeavesTheRelayAlone) {
  run([&]() -> Task<void> {
    Client a(io_, *service_, "192.0.2.40:1"), b(io_, *service_, "192.0.2.41:1");
    auto [ready, incoming] = co_await pair_up(a, b);
    const std::string ticket = *ready->ticket;
    auto waiting = co_await a.open_relay(ticket);
    // Again from the side that waits: refused, and the waiting end still waits.
    auto again = co_await a.open_relay(ticket);
    expect_error(co_await again->read_msg(), "ticket_usado");
    auto joined = co_await b.open_relay(ticket);
    auto a_ok = co_await waiting->read_msg();
    auto b_ok = co_await joined->read_msg();
    EXPECT_TRUE(a_ok && a_ok->type == "relay_ok");
    EXPECT_TRUE(b_ok && b_ok->type == "relay_ok");
    // Once joined, from either side: refused, and bytes still pass both ways.
    for (Client* side : {&a, &b}) {
      auto late = co_await side->open_relay(ticket);
      auto answer = co_await late->read_msg();
      expect_error(answer, "ticket_usado");
      if (answer) {
        EXPECT_NE(answer->message.value_or("").find("ya está abierto"), std::string::npos);
      }
    }
    auto line = msg("hola");
    EXPECT_TRUE(co_await waiting->write_msg(line));
    auto at_b = co_await joined->read_msg();
    EXPECT_TRUE(at_b && at_b->type == "hola");
    EXPECT_TRUE(co_await joined->write_msg(line));
    auto at_a = co_await waiting->read_msg();
    EXPECT_TRUE(at_a && at_a->type == "hola");
    a.leave();
    b.leave();
  });
}

TEST_F(ServiceTest, ClientThatDoesNotReadItsAnswersIsCutOff) {
  ServiceSettings settings;
  settings.outbox_limit = 16;
  Service strict(io_.get_executor(), *hub_, settings);
  std::string device;
  run([&]() -> Task<void> {
    Client lazy(io_, strict, "192.0.2.8:1");
    co_await lazy.register_device();
    device = lazy.id;
    // Far more requests at once than answers may wait, without reading any of them.
    std::string pings;
    for (int i = 0; i < 2000; ++i) pings += "{\"type\":\"ping\"}\n";
    co_await lazy.signalling_stream->write_all(bytes_of(pings));
    Result<protocol::Msg> m = protocol::Msg{};
    int pongs = -1;
    while (m) {
      m = co_await lazy.signalling->read_msg();
      ++pongs;
    }
    EXPECT_EQ(m.error().kind(), ErrorKind::Reset) << m.error().one_line();
    EXPECT_LE(pongs, 16);
    lazy.leave();
  });
  // The operator learns why, once, with the connection and its device.
  const auto cut = std::count_if(log_.begin(), log_.end(), [](const std::string& line) {
    return line.find("cortada") != std::string::npos;
  });
  EXPECT_EQ(cut, 1);
  for (const auto& line : log_) {
    if (line.find("cortada") != std::string::npos) {
      EXPECT_NE(line.find("192.0.2.8:1 (" + device + ")"), std::string::npos) << line;
      EXPECT_NE(line.find("16 respuestas sin leer"), std::string::npos) << line;
    }
  }
}

// A service with these settings in place of the default one; call before anything is served.
void use_settings(std::unique_ptr<Service>& service, asio::io_context& io, Hub& hub,
                  const ServiceSettings& settings) {
  service = std::make_unique<Service>(io.get_executor(), hub, settings);
}

Task<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// The host got its "incoming" and never opens its relay: once the relay wait has passed, the
// viewer's waiting stream gets the reason, which the viewer's client shows, and then its end.
TEST_F(ServiceTest, ViewerWhoseHostIgnoresItIsToldOnItsRelayStream) {
  run([&]() -> Task<void> {
    Client viewer(io_, *service_, "192.0.2.44:1"), host(io_, *service_, "192.0.2.45:1");
    auto [ready, incoming] = co_await pair_up(viewer, host);
    auto waiting = co_await viewer.open_relay(*ready->ticket);
    co_await pause(std::chrono::milliseconds(20));  // the hub now holds the viewer's end
    clock_.advance(Limits{}.relay_wait);
    hub_->sweep();
    auto answer = co_await waiting->read_msg();
    expect_error(answer, "sin_pareja");
    if (answer) {
      EXPECT_EQ(answer->message, "el dispositivo " + host.id +
                                     " no ha abierto su lado del túnel en 15 s: no atiende la "
                                     "solicitud; inténtalo de nuevo más tarde");
    }
    EXPECT_FALSE(co_await waiting->read_msg());  // then the stream ends
    viewer.leave();
    host.leave();
  });
}

TEST_F(ServiceTest, ConnectionsThatDoNotRegisterInTimeAreClosed) {
  ServiceSettings settings;
  // The 800 ms pause below is four times this limit, which leaves the service time to close the
  // connections.
  settings.registration_timeout = std::chrono::milliseconds(200);
  use_settings(service_, io_, *hub_, settings);
  // No stream at all; only the start of a line; a hello but no proof; a whole registration.
  auto silent = std::make_shared<FakeConnection>(io_.get_executor(), "10.0.0.1:1");
  asio::co_spawn(io_, service_->serve(silent), asio::detached);
  Client half_line(io_, *service_, "10.0.0.2:1");
  Client no_proof(io_, *service_, "10.0.0.3:1");
  Client good(io_, *service_, "10.0.0.4:1");
  run([&]() -> Task<void> {
    co_await half_line.signalling_stream->write_all(bytes_of("{"));
    auto hello = msg("hello");
    hello.pubkey = no_proof.keys.pubkey();
    hello.version = "kalondra/0.1.0";
    co_await no_proof.signalling->write_msg(hello);
    co_await good.register_device();
    co_await pause(std::chrono::milliseconds(800));
    EXPECT_TRUE(silent->is_closed());
    EXPECT_TRUE(half_line.conn->is_closed());
    EXPECT_TRUE(no_proof.conn->is_closed());
    EXPECT_FALSE(good.conn->is_closed()) << "a registered device stays";
    half_line.leave();
    no_proof.leave();
    good.leave();
  });
}

TEST_F(ServiceTest, ConnectionsBeyondTheCapsAreRefusedWithAReason) {
  ServiceSettings settings;
  settings.max_connections = 3;
  settings.unregistered_per_address = 2;
  use_settings(service_, io_, *hub_, settings);
  Client first(io_, *service_, "10.0.0.1:1");
  Client second(io_, *service_, "10.0.0.1:2");
  Client third_from_there(io_, *service_, "10.0.0.1:3");
  Client elsewhere(io_, *service_, "10.0.0.2:1");
  Client one_too_many(io_, *service_, "10.0.0.3:1");
  std::unique_ptr<Client> later;
  run([&]() -> Task<void> {
    expect_error(co_await third_from_there.signalling->read_msg(), "demasiadas_conexiones");
    co_await elsewhere.register_device();
    expect_error(co_await one_too_many.signalling->read_msg(), "servidor_lleno");
    EXPECT_FALSE(elsewhere.id.empty());

    // One registers, one leaves: the address has room again, and so has the server.
    co_await first.register_device();
    second.leave();
    co_await pause(std::chrono::milliseconds(50));
    later = std::make_unique<Client>(io_, *service_, "10.0.0.1:4");
    co_await later->register_device();
    EXPECT_FALSE(later->id.empty());
    EXPECT_EQ(hub_->metrics().snapshot().connections, 3u);
    for (Client* c : {&first, &elsewhere, later.get(), &third_from_there, &one_too_many})
      c->leave();
  });
  const auto figures = hub_->metrics().snapshot();
  EXPECT_EQ(figures.refusals[static_cast<std::size_t>(Limit::Connections)], 1u);
  EXPECT_EQ(figures.refusals[static_cast<std::size_t>(Limit::UnregisteredPerAddress)], 1u);
  EXPECT_EQ(figures.connections, 0u);
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
    return line.find("rechazada") != std::string::npos;
  }));
}

}  // namespace
}  // namespace kalondra::rendezvous
