// How the server admits new clients: Retry tokens, the bounds on handshakes under way, and the
// deadline of a handshake that goes nowhere. Raw Initials come from detail::client_initial and
// leave from plain loopback sockets, as a flood would.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quic/core.h"
#include "quic/detail.h"
#include "quic/loopback_fixture.h"
#include "quic/quic.h"
#include "quic/retry.h"
#include "support/system.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

udp::endpoint at(const char* address, unsigned short port) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  std::fill_n(cid.data, len, fill);
  return cid;
}

TEST(RetryTokenTest, OnlyAnUnalteredFreshTokenForTheSameClientPasses) {
  const RetryTokens tokens;
  const auto client = at("192.0.2.7", 4433);
  const auto retry_scid = cid_of(0x11, kServerCidLen);
  const auto original = cid_of(0x22, kServerCidLen);
  const ngtcp2_tstamp made = 1'000'000'000'000ULL;
  const Bytes token = tokens.token(NGTCP2_PROTO_VER_V1, client, retry_scid, original, made);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(RetryTokens::is_retry_token(token));

  const auto ok = tokens.check(token, NGTCP2_PROTO_VER_V1, retry_scid, client, made + 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(ok->data, ok->data + ok->datalen), Bytes(original.data, original.data + 18));

  const auto lifetime_ns = static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(RetryTokens::kLifetime).count());
  Bytes altered = token;
  altered[token.size() / 2] ^= 0x01;
  Bytes forged(token.size());
  forged[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  for (std::size_t i = 1; i < forged.size(); ++i) forged[i] = static_cast<std::uint8_t>(i * 7);
  const RetryTokens other_key;
  struct Case {
    const char* what;
    std::function<std::optional<ngtcp2_cid>()> check;
  };
  const std::vector<Case> refused = {
      {"expired",
       [&] {
         return tokens.check(token, NGTCP2_PROTO_VER_V1, retry_scid, client,
                             made + lifetime_ns + 1'000'000);
       }},
      {"altered",
       [&] { return tokens.check(altered, NGTCP2_PROTO_VER_V1, retry_scid, client, made + 1); }},
      {"forged",
       [&] { return tokens.check(forged, NGTCP2_PROTO_VER_V1, retry_scid, client, made + 1); }},
      {"truncated",
       [&] {
         return tokens.check(std::span(token).first(token.size() - 1), NGTCP2_PROTO_VER_V1,
                             retry_scid, client, made + 1);
       }},
      {"other address",
       [&] {
         return tokens.check(token, NGTCP2_PROTO_VER_V1, retry_scid, at("192.0.2.8", 4433),
                             made + 1);
       }},
      {"other port",
       [&] {
         return tokens.check(token, NGTCP2_PROTO_VER_V1, retry_scid, at("192.0.2.7", 4434),
                             made + 1);
       }},
      {"other connection ID",
       [&] {
         return tokens.check(token, NGTCP2_PROTO_VER_V1, cid_of(0x33, kServerCidLen), client,
                             made + 1);
       }},
      {"other server's key",
       [&] { return other_key.check(token, NGTCP2_PROTO_VER_V1, retry_scid, client, made + 1); }},
      {"empty", [&] { return tokens.check({}, NGTCP2_PROTO_VER_V1, retry_scid, client, made); }},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.check()) << c.what;
}

class AdmissionTest : public testing::LoopbackFixture {
 protected:
  // A server whose accepted connections are kept open; `tune` adjusts its configuration.
  void start_server(const std::function<void(ServerConfig&)>& tune) {
    ServerConfig config{"127.0.0.1:0", cert_.cert_pem, cert_.key_pem, 90'000ms};
    tune(config);
    auto s = Server::create(io_.get_executor(), config);
    ASSERT_TRUE(s) << s.error().one_line();
    server_ = *s;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Server> server,
           std::shared_ptr<std::vector<std::shared_ptr<Connection>>> kept) -> Task<void> {
          for (;;) {
            auto c = co_await server->accept();
            if (!c) co_return;
            kept->push_back(*c);
          }
        }(server_, accepted_),
        asio::detached);
  }

  detail::ServerLoad load() const { return detail::server_load(*server_); }

  // `count` Initials of new clients, each with fresh connection IDs, sent from one socket bound
  // to `from`; none of them ever goes on.
  void flood(const char* from, int count, std::span<const std::uint8_t> token = {}) {
    udp::socket s(io_, at(from, 0));
    for (int i = 0; i < count; ++i) {
      auto initial = detail::client_initial(token);
      ASSERT_TRUE(initial) << initial.error().one_line();
      s.send_to(asio::buffer(*initial), server_endpoint());
    }
  }

  // Waits (bounded) until `done` holds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  Result<std::shared_ptr<Connection>> connect_client(std::chrono::milliseconds idle = 90'000ms) {
    return asio::co_spawn(io_, connect(server_endpoint(), ClientConfig{"localhost", true, idle}),
                          asio::use_future)
        .get();
  }

  // A client at `from` that proves its address (it echoes the Retry token in a second Initial)
  // and then goes silent; with `refused_parameters` its transport parameters make the
  // handshake fail at once instead. Its socket (sockets_.back()) stays open until the end of the
  // test; the second Initial is kept in last_initial_.
  void proven(const char* from, bool refused_parameters = false) {
    auto& s = sockets_.emplace_back(io_, at(from, 0));
    auto first = detail::client_initial();
    ASSERT_TRUE(first) << first.error().one_line();
    s.send_to(asio::buffer(*first), server_endpoint());
    s.non_blocking(true);
    std::optional<detail::RetryAnswer> retry;
    const auto until = std::chrono::steady_clock::now() + 5s;
    Bytes datagram(2048);
    while (!retry && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      udp::endpoint sender;
      const auto n = s.receive_from(asio::buffer(datagram), sender, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      retry = detail::read_retry(std::span(datagram).first(n));
    }
    ASSERT_TRUE(retry) << "no Retry from the server";
    detail::InitialShape shape;
    shape.token = retry->token;
    shape.dcid = retry->dcid;
    shape.refused_parameters = refused_parameters;
    auto second = detail::client_initial(shape);
    ASSERT_TRUE(second) << second.error().one_line();
    s.send_to(asio::buffer(*second), server_endpoint());
    last_initial_ = *second;
  }

  // The next datagram the server sends to `s`, waiting a bounded while; empty if none came.
  static Bytes next_datagram(udp::socket& s) {
    Bytes datagram(2048);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      udp::endpoint sender;
      const auto n = s.receive_from(asio::buffer(datagram), sender, 0, ec);
      if (!ec) return Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }

  void close_more() override { sockets_.clear(); }

  std::deque<udp::socket> sockets_;
  Bytes last_initial_;

  // A stream opened by the client reaches the server's side: the connection really works.
  bool usable(const std::shared_ptr<Connection>& c) {
    auto s = asio::co_spawn(io_, c->open_stream(), asio::use_future).get();
    if (!s) return false;
    const std::string text = "hola";
    return asio::co_spawn(
               io_,
               (*s)->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
               asio::use_future)
        .get()
        .has_value();
  }

  std::shared_ptr<std::vector<std::shared_ptr<Connection>>> accepted_ =
      std::make_shared<std::vector<std::shared_ptr<Connection>>>();
};

// Whether Retry applies always, from a threshold on, or not yet, a client connects.
TEST_F(AdmissionTest, ClientConnectsWithAndWithoutRetry) {
  struct Case {
    std::size_t retry_above;
    bool expect_retry;
  };
  for (const Case c : {Case{0, true}, Case{100, false}}) {
    SCOPED_TRACE(c.retry_above);
    start_server([&](ServerConfig& config) { config.retry_above = c.retry_above; });
    auto client = connect_client();
    ASSERT_TRUE(client) << client.error().one_line();
    EXPECT_TRUE(usable(*client));
    EXPECT_EQ(load().retries_sent > 0, c.expect_retry);
    EXPECT_TRUE(eventually([&] { return load().handshakes == 0; }));
    (*client)->close_now();
    server_->close();
    server_.reset();
  }
}

// With Retry for every new client, a flood of Initials that never come back with a token
// leaves nothing behind, and a real client meanwhile connects.
TEST_F(AdmissionTest, InitialFloodUnderRetryKeepsNoState) {
  start_server([](ServerConfig&) {});
  flood("127.0.0.2", 300);
  EXPECT_TRUE(eventually([&] { return load().retries_sent >= 300; }))
      << load().retries_sent << " Retry packets";
  EXPECT_EQ(load().connections, 0u);
  auto client = connect_client();
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(usable(*client));
}

// Without Retry (below its threshold), handshakes under way stop at the bound per address and
// at the bound in total, however many Initials arrive.
TEST_F(AdmissionTest, HandshakesStopAtTheirBounds) {
  if (kalondra::testing::running_under_wine())
    GTEST_SKIP() << "wine sends every loopback datagram from 127.0.0.1, whatever address the "
                    "socket is bound to";
  start_server([](ServerConfig& config) {
    config.retry_above = 1000;
    config.max_handshakes = 12;
    config.max_handshakes_per_address = 5;
  });
  std::size_t highest = 0;
  auto watch = [&] { highest = std::max(highest, load().connections); };
  flood("127.0.0.2", 100);
  EXPECT_TRUE(eventually([&] {
    watch();
    return load().handshakes == 5;
  }));
  std::this_thread::sleep_for(200ms);
  watch();
  EXPECT_EQ(load().handshakes, 5u);
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    flood(from, 100);
    watch();
  }
  EXPECT_TRUE(eventually([&] {
    watch();
    return load().handshakes == 12;
  }));
  std::this_thread::sleep_for(200ms);
  watch();
  EXPECT_EQ(load().handshakes, 12u);
  EXPECT_EQ(highest, 12u);
  EXPECT_EQ(load().retries_sent, 0u);
}

// A handshake whose client never goes on is gone after the short deadline of an unproven
// address, long before the idle timeout (90 s here); the freed place takes a new client.
TEST_F(AdmissionTest, UnfinishedHandshakeEndsAtItsDeadline) {
  start_server([](ServerConfig& config) {
    config.retry_above = 1000;
    config.max_handshakes_per_address = 1;
    config.unvalidated_handshake_timeout = 500ms;
  });
  flood("127.0.0.1", 1);
  ASSERT_TRUE(eventually([&] { return load().connections == 1; }));
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return load().connections == 0; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - seen, 300ms);
  EXPECT_EQ(load().handshakes, 0u);
  auto client = connect_client();  // the one place for 127.0.0.1 is free again
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(usable(*client));
}

// An Initial carrying a Retry token the server never made gets nothing: no connection and no
// Retry either; the flood of them leaves a real client's way open.
TEST_F(AdmissionTest, ForgedRetryTokenIsRefused) {
  start_server([](ServerConfig&) {});
  Bytes forged(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN, 0x5a);
  forged[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  flood("127.0.0.2", 50, forged);
  // Something the server does answer, sent after them, shows that they were all read.
  flood("127.0.0.2", 1);
  ASSERT_TRUE(eventually([&] { return load().retries_sent == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(load().retries_sent, 1u);
  EXPECT_EQ(load().connections, 0u);
  auto client = connect_client();
  ASSERT_TRUE(client) << client.error().one_line();
}

// Clients that prove their address and then go silent hold every place of a small server;
// a new client still gets in, because a stalled handshake gives way to it, and the address
// holding the most handshakes gives way first.
TEST_F(AdmissionTest, StalledProvenHandshakesGiveWayHeaviestAddressFirst) {
  if (kalondra::testing::running_under_wine())
    GTEST_SKIP() << "wine sends every loopback datagram from 127.0.0.1";
  start_server([](ServerConfig& config) {
    config.max_handshakes = 8;
    config.max_handshakes_per_address = 4;
    // Far beyond the test, busy or not: only giving way frees a place.
    config.handshake_timeout = 60s;
    config.busy_handshake_timeout = 60s;
  });
  for (int i = 0; i < 4; ++i) proven("127.0.0.2");
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) proven(from);
  ASSERT_TRUE(eventually([&] { return load().handshakes == 8; })) << load().handshakes;
  std::this_thread::sleep_for(400ms);  // they have stalled by now

  // Without giving way the client would wait 60 s; its own idle timeout ends it long before.
  auto client = connect_client(5'000ms);
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(usable(*client));
  EXPECT_LE(load().handshakes, 7u);
  EXPECT_EQ(detail::handshakes_from(*server_, asio::ip::make_address("127.0.0.2")), 3u);
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
    EXPECT_EQ(detail::handshakes_from(*server_, asio::ip::make_address(from)), 1u) << from;
}

// An address at its own bound makes room among its own stalled handshakes, never among the
// others': a client behind the same address as silent ones still gets in.
TEST_F(AdmissionTest, AddressAtItsBoundGivesWayAmongItsOwn) {
  if (kalondra::testing::running_under_wine())
    GTEST_SKIP() << "wine sends every loopback datagram from 127.0.0.1";
  start_server([](ServerConfig& config) {
    config.max_handshakes_per_address = 4;
    config.handshake_timeout = 60s;
  });
  for (int i = 0; i < 4; ++i) proven("127.0.0.1");
  proven("127.0.0.2");
  ASSERT_TRUE(eventually([&] { return load().handshakes == 5; })) << load().handshakes;
  std::this_thread::sleep_for(400ms);
  auto client = connect_client(5'000ms);  // from 127.0.0.1
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(usable(*client));
  EXPECT_EQ(load().evicted, 1u);
  EXPECT_EQ(detail::handshakes_from(*server_, asio::ip::make_address("127.0.0.1")), 3u);
  EXPECT_EQ(detail::handshakes_from(*server_, asio::ip::make_address("127.0.0.2")), 1u);
}

// While half the places or more are taken, a handshake that goes nowhere ends after the short
// deadline; below that it keeps the full one.
TEST_F(AdmissionTest, HandshakesUnderPressureEndSooner) {
  if (kalondra::testing::running_under_wine())
    GTEST_SKIP() << "wine sends every loopback datagram from 127.0.0.1";
  start_server([](ServerConfig& config) {
    config.max_handshakes = 8;
    config.handshake_timeout = 60s;
    config.busy_handshake_timeout = 300ms;
  });
  proven("127.0.0.2");
  proven("127.0.0.3");
  ASSERT_TRUE(eventually([&] { return load().handshakes == 2; }));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(load().handshakes, 2u);  // no pressure: the full deadline
  // Five of eight: those that go nowhere end until fewer than half are left.
  for (const char* from : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) proven(from);
  EXPECT_TRUE(eventually([&] { return load().handshakes == 3; }, 20s)) << load().handshakes;
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(load().handshakes, 3u);
}

// Handshakes that fail at once (the client's transport parameters are refused) leave closed
// connections behind for their closing period: a bounded number of them, the rest let go at
// once, and none left once the period is over. A real client meanwhile connects.
TEST_F(AdmissionTest, FailedHandshakesKeepABoundedNumberOfClosedConnections) {
  start_server([](ServerConfig&) {});
  std::size_t highest = 0;
  for (int i = 0; i < 120; ++i) {
    proven("127.0.0.1", true);
    highest = std::max(highest, load().connections);
  }
  EXPECT_TRUE(eventually([&] {
    highest = std::max(highest, load().connections);
    return load().handshakes == 0 && load().closes_not_kept > 0;
  }));
  EXPECT_LE(highest, 40u);
  auto client = connect_client();
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(usable(*client));
  (*client)->close_now();
  EXPECT_TRUE(eventually([&] { return load().closing == 0; }, 20s)) << load().closing;
}

// A closed connection keeps only its CONNECTION_CLOSE for the closing period: what the client
// sends meanwhile gets the same close again, and then the connection is gone.
TEST_F(AdmissionTest, ClosingPeriodAnswersWithTheSameClose) {
  start_server([](ServerConfig&) {});
  proven("127.0.0.1", true);
  const Bytes close = next_datagram(sockets_.back());
  ASSERT_FALSE(close.empty());
  ASSERT_TRUE(eventually([&] { return load().closing == 1; })) << load().closing;
  sockets_.back().send_to(asio::buffer(last_initial_), server_endpoint());
  EXPECT_EQ(next_datagram(sockets_.back()), close);
  EXPECT_TRUE(eventually([&] { return load().closing == 0 && load().connections == 0; }, 20s));
}

}  // namespace
}  // namespace kalondra::quic
