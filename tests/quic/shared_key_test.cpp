// Connections between members of a closed group: both sides prove a shared key instead of a
// certificate, on a protocol (ALPN) of their own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <string>
#include <vector>

#include "quic/loopback_fixture.h"
#include "quic/quic.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kGroupAlpn = "grupo-prueba/0";

std::vector<std::uint8_t> secret(std::uint8_t fill, std::size_t n = 32) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(fill + i * 7);
  return out;
}

class SharedKeyTest : public testing::LoopbackFixture {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void start_group_server(std::vector<std::uint8_t> key) {
    ServerConfig config;
    config.listen = "127.0.0.1:0";
    config.alpn = kGroupAlpn;
    config.shared_key = SharedKey{"servidor", std::move(key)};
    config.handshake_timeout = 2'000ms;
    auto s = Server::create(io_.get_executor(), config);
    ASSERT_TRUE(s) << s.error().one_line();
    server_ = *s;
  }

  ClientConfig member(std::vector<std::uint8_t> key, std::string alpn = kGroupAlpn) {
    ClientConfig config;
    config.idle_timeout = 3'000ms;
    config.alpn = std::move(alpn);
    config.shared_key = SharedKey{"nodo-a", std::move(key)};
    return config;
  }

  // A client that connected, echoed a few bytes through the server's side, and closed.
  Result<> exchange(const ClientConfig& config) {
    auto accepted = asio::co_spawn(io_, server_->accept(), asio::use_future);
    auto client = run(connect(server_endpoint(), config));
    if (!client) return std::unexpected(client.error());
    auto server_side = accepted.get();
    if (!server_side) return std::unexpected(server_side.error());
    return run([](std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) -> Task<Result<>> {
      auto out = co_await c->open_stream();
      if (!out) co_return std::unexpected(out.error());
      const std::array<std::uint8_t, 3> hello{1, 2, 3};
      if (auto w = co_await (*out)->write_all(hello); !w) co_return w;
      auto in = co_await s->accept_stream();
      if (!in) co_return std::unexpected(in.error());
      std::array<std::uint8_t, 3> got{};
      std::size_t have = 0;
      while (have < got.size()) {
        auto n = co_await (*in)->read_some(std::span(got).subspan(have));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return fail("fin antes de tiempo");
        have += *n;
      }
      EXPECT_EQ(got, hello);
      co_await c->close();
      co_return Result<>{};
    }(*client, *server_side));
  }
};

TEST_F(SharedKeyTest, MembersWithTheKeyConnectOnTheirProtocol) {
  start_group_server(secret(1));
  auto r = exchange(member(secret(1)));
  EXPECT_TRUE(r) << r.error().one_line();
}

TEST_F(SharedKeyTest, OutsidersAreRefusedDuringTheHandshake) {
  start_group_server(secret(1));
  ClientConfig device;  // our ordinary client: our usual protocol, no key
  device.insecure = true;
  device.idle_timeout = 3'000ms;
  ClientConfig device_on_group_alpn = device;  // no key, but the group's protocol
  device_on_group_alpn.alpn = kGroupAlpn;
  struct Case {
    const char* name;
    ClientConfig config;
  };
  for (const Case& c :
       {Case{"device", device}, Case{"device on the group's ALPN", device_on_group_alpn},
        Case{"wrong key", member(secret(2))},
        Case{"right key, other ALPN", member(secret(1), kAlpn)},
        Case{"longer key sharing a prefix", member(secret(1, 48))}}) {
    SCOPED_TRACE(c.name);
    auto r = run(connect(server_endpoint(), c.config));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Tls) << r.error().one_line();
  }
  // Nothing of them was handed out as a connection; a member still gets in.
  auto r = exchange(member(secret(1)));
  EXPECT_TRUE(r) << r.error().one_line();
}

TEST_F(SharedKeyTest, MemberIsRefusedByAnOrdinaryServer) {
  auto s = Server::create(io_.get_executor(),
                          ServerConfig{"127.0.0.1:0", cert_.cert_pem, cert_.key_pem});
  ASSERT_TRUE(s) << s.error().one_line();
  server_ = *s;
  for (const char* alpn : {kAlpn, kGroupAlpn}) {
    SCOPED_TRACE(alpn);
    auto r = run(connect(server_endpoint(), member(secret(1), alpn)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Tls) << r.error().one_line();
  }
}

TEST_F(SharedKeyTest, ShortKeysAreRefusedBeforeAnyConnection) {
  ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.alpn = kGroupAlpn;
  config.shared_key = SharedKey{"servidor", secret(1, 31)};
  auto s = Server::create(io_.get_executor(), config);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().one_line().find("al menos 32"), std::string::npos) << s.error().one_line();

  start_group_server(secret(1));
  auto r = run(connect(server_endpoint(), member(secret(1, 16))));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("al menos 32"), std::string::npos) << r.error().one_line();
}

}  // namespace
}  // namespace kalondra::quic
