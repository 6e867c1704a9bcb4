// Telling a peer that has gone from a network that has paused: a restarted server's stateless
// reset, the system's "port unreachable" for a process that is gone, silence told and survived
// during a pause, and the idle timeout that really applies.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "link_emulator.h"
#include "quic/detail.h"
#include "quic/loopback_fixture.h"
#include "quic/quic.h"
#include "support/udp_relay.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using testing::echo_server;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads at least one byte, or fails; gives up (Cancelled) after `bound`.
Task<Result<std::size_t>> read_within(ByteStreamPtr s, std::chrono::milliseconds bound) {
  std::array<std::uint8_t, 4096> buf{};
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (s->read_some(buf) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return fail("no llegó nada a tiempo", ErrorKind::Cancelled);
}

// What a connection's silence observer heard, in order.
struct Heard {
  std::mutex mutex;
  std::vector<bool> calls;
  void add(bool silent) {
    std::lock_guard lock(mutex);
    calls.push_back(silent);
  }
  std::vector<bool> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class LivenessTest : public testing::LoopbackFixture {
 protected:
  void close_more() override {
    for (auto& r : relays_) r->close();
    relays_.clear();
    if (link_) {
      asio::post(io_, [link = link_] { link->stop(); });
      std::this_thread::sleep_for(50ms);
    }
    if (other_) other_->close();
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  std::shared_ptr<Server> echo(ServerConfig config) {
    config.listen = "127.0.0.1:0";
    config.cert_pem = cert_.cert_pem;
    config.key_pem = cert_.key_pem;
    auto s = Server::create(io_.get_executor(), std::move(config));
    EXPECT_TRUE(s) << s.error().one_line();
    asio::co_spawn(io_, echo_server(*s), asio::detached);
    return *s;
  }

  std::shared_ptr<kalondra::testing::UdpRelay> relay_to(udp::endpoint to) {
    auto r = std::make_shared<kalondra::testing::UdpRelay>(io_, to);
    r->start();
    relays_.push_back(r);
    return r;
  }

  static udp::endpoint loopback(const std::shared_ptr<Server>& s) {
    return {asio::ip::make_address("127.0.0.1"), s->local_endpoint().port()};
  }

  // A connection through `via` with one echoed stream that has carried a first line.
  std::pair<std::shared_ptr<Connection>, ByteStreamPtr> echoing(udp::endpoint via,
                                                                ClientConfig config) {
    config.server_name = "localhost";
    config.insecure = true;
    auto c = run(connect(via, config));
    EXPECT_TRUE(c) << c.error().one_line();
    if (!c) return {};
    auto s = run((*c)->open_stream());
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_TRUE(run((*s)->write_all(as_bytes("hola"))));
    EXPECT_TRUE(run(read_within(*s, 10'000ms)));
    return {*c, *s};
  }

  std::vector<std::shared_ptr<kalondra::testing::UdpRelay>> relays_;
  std::shared_ptr<bench::LinkEmulator> link_;
  std::shared_ptr<Server> other_;
};

// A server that restarted (same key, nothing of its former connections) answers the first
// packet of one of them with a stateless reset, and the client ends at once, saying why,
// instead of waiting for its idle timeout.
TEST_F(LivenessTest, RestartedServerEndsItsFormerConnectionsAtOnce) {
  server_ = echo({});
  auto relay = relay_to(loopback(server_));
  auto [conn, stream] = echoing(relay->endpoint(), {});
  ASSERT_TRUE(conn);

  // The first run ends without a word reaching the client; the second starts elsewhere.
  relay->cut(true);
  server_->close();
  std::this_thread::sleep_for(200ms);
  other_ = echo({});
  relay->move_to(loopback(other_));
  relay->cut(false);

  ASSERT_TRUE(run(stream->write_all(as_bytes("¿sigues ahí?"))));
  auto r = run(read_within(stream, 20'000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("ya no conoce esta conexión"), std::string::npos)
      << r.error().one_line();
  EXPECT_TRUE(conn->is_closed());
}

// Where nothing listens any more (the process is gone, its machine is not), the system says so;
// once our packets have also gone unanswered for silence_after the connection ends with that
// reason, long before the idle timeout.
TEST_F(LivenessTest, GoneServerProcessIsNoticedWithinTheSilenceDelay) {
  server_ = echo({});
  auto relay = relay_to(loopback(server_));
  ClientConfig config;
  config.silence_after = 500ms;
  auto [conn, stream] = echoing(relay->endpoint(), config);
  ASSERT_TRUE(conn);
  Heard heard;
  conn->watch_silence([&heard](bool silent) { heard.add(silent); });

  relay->close();  // nothing at the address the client sends to
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(run(stream->write_all(as_bytes("¿sigues ahí?"))));
  auto r = run(read_within(stream, 20'000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("ya no escucha"), std::string::npos) << r.error().one_line();
  EXPECT_TRUE(heard.all().empty());  // it ended; it was never merely silent
}

// The same on the server's side, whose one socket serves every client: a client process gone
// (nothing listens at its address) is given up once the server's packets to it went unanswered
// for silence_after, while a network pause would be waited out to the idle timeout.
TEST_F(LivenessTest, ServerGivesUpAClientWhoseProcessIsGone) {
  ServerConfig config;
  config.silence_after = 500ms;
  server_ = echo(config);
  auto relay = relay_to(loopback(server_));
  auto [conn, stream] = echoing(relay->endpoint(), {});
  ASSERT_TRUE(conn);
  // The server echoes what it gets; with the client's side gone, the echo goes nowhere.
  ASSERT_TRUE(run(stream->write_all(as_bytes("última palabra"))));
  relay->close();
  // The client, cut off from the server, hears nothing more and ends by its own idle timeout;
  // what matters is the server's side, seen here through its count of connections.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = detail::server_load(*server_).connections == 0;
  }
  EXPECT_TRUE(gone) << "the server still holds the connection";
}

// A network that drops everything for longer than the server's idle timeout used to be: our
// packets go unanswered, the observer hears of the silence, and once the network is back the
// connection carries on and the observer hears of that too.
TEST_F(LivenessTest, PauseLongerThanTheFormerServerTimeoutIsToldAndSurvived) {
  server_ = echo({});  // the server's defaults
  link_ = std::make_shared<bench::LinkEmulator>(io_, loopback(server_), bench::LinkDirection{},
                                                bench::LinkDirection{});
  ClientConfig config;  // the client's defaults: 90 s, no keep-alive
  config.silence_after = 500ms;
  auto [conn, stream] = echoing(link_->local_endpoint(), config);
  ASSERT_TRUE(conn);
  Heard heard;
  conn->watch_silence([&heard](bool silent) { heard.add(silent); });

  link_->pause(true);
  ASSERT_TRUE(run(stream->write_all(as_bytes("durante la pausa"))));
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(heard.all(), std::vector<bool>{true});
  EXPECT_FALSE(conn->is_closed());
  link_->pause(false);

  // The echo of what was written during the pause arrives once the probes get through.
  auto r = run(read_within(stream, 60'000ms));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_FALSE(conn->is_closed());
  // Heard again: the last word is that. (A moment of silence more while the backlog clears is
  // no fault, and each turn comes in order: silent, heard, silent, ...)
  // The observer is told on the connection's strand, the reader on its own: wait a moment.
  for (int i = 0; i < 100 && (heard.all().empty() || heard.all().back()); ++i)
    std::this_thread::sleep_for(20ms);
  const auto calls = heard.all();
  ASSERT_GE(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0) << i;
  EXPECT_FALSE(calls.back());
  ASSERT_TRUE(run(stream->write_all(as_bytes("después"))));
  EXPECT_TRUE(run(read_within(stream, 10'000ms)));
}

// The idle timeout that ends a connection is the smaller of the two ends' (here the server's),
// and its message names that one, not the client's own setting.
TEST_F(LivenessTest, IdleTimeoutMessageNamesTheTimeoutInForce) {
  ServerConfig server;
  server.idle_timeout = 400ms;
  server.keep_alive = 0ms;
  server_ = echo(server);
  auto [conn, stream] = echoing(loopback(server_), {});
  ASSERT_TRUE(conn);
  auto r = run(read_within(stream, 20'000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find(" 400 ms"), std::string::npos) << r.error().one_line();
  EXPECT_EQ(r.error().one_line().find("90000"), std::string::npos) << r.error().one_line();
}

// A silence limit ends a connection whose peer leaves its packets unanswered that long (the
// links between server nodes), while the idle timeout is far away.
TEST_F(LivenessTest, SilenceLimitEndsAConnectionToAVanishedPeer) {
  server_ = echo({});
  auto relay = relay_to(loopback(server_));
  ClientConfig config;
  config.silence_after = 300ms;
  config.silence_limit = 1'000ms;
  auto [conn, stream] = echoing(relay->endpoint(), config);
  ASSERT_TRUE(conn);
  relay->cut(true);  // nothing comes back, and nothing says why
  ASSERT_TRUE(run(stream->write_all(as_bytes("¿sigues ahí?"))));
  auto r = run(read_within(stream, 20'000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("sin respuesta del otro extremo en 1000 ms"),
            std::string::npos)
      << r.error().one_line();
}

}  // namespace
}  // namespace kalondra::quic
