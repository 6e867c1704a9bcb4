// The registration and relay exchanges against a scripted server on an in-memory stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "features/features.h"
#include "identity/identity.h"
#include "protocol/msg_stream.h"
#include "signaling/signaling_client.h"
#include "support/memory_pipe.h"

namespace kalondra::signaling {
namespace {

namespace asio = boost::asio;
using protocol::Msg;
using protocol::MsgStream;

Msg make(const char* type) {
  Msg m;
  m.type = type;
  return m;
}

const std::vector<std::uint8_t> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// What the scripted server saw, for checks after the exchange.
struct Seen {
  std::vector<Msg> messages;
};

// Runs `client` against `server` on a fresh pipe; both halves run to completion.
template <class T>
T run_pair(std::function<Task<T>(MsgStream&)> client,
           std::function<Task<void>(MsgStream&)> server) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  MsgStream client_stream(a), server_stream(b);
  // The client drops its stream when it is done, as a real caller would, so that a server still
  // waiting for more sees the reset instead of waiting for ever.
  auto result = asio::co_spawn(
      io,
      [&]() -> Task<T> {
        T r = co_await client(client_stream);
        client_stream.stream().reset();
        co_return r;
      },
      asio::use_future);
  asio::co_spawn(
      io, [&]() -> Task<void> { co_await server(server_stream); }, asio::detached);
  io.run();
  return result.get();
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kalondra-reg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  identity::DeviceIdentity load() {
    auto id = identity::load_or_create(dir_ / "identity.json");
    EXPECT_TRUE(id) << id.error().one_line();
    return std::move(*id);
  }

  // A server that answers hello with `challenge`, then proof with `answer`.
  // What the client sends after the answer (until it drops the stream) is seen too.
  Result<Registration> register_with(identity::DeviceIdentity& identity, Msg challenge, Msg answer,
                                     Seen* seen = nullptr, features::List offer = {}) {
    return run_pair<Result<Registration>>(
        [&](MsgStream& s) -> Task<Result<Registration>> {
          auto r = co_await register_device(s, identity, offer);
          // A ping and its pong: everything the client sent before has been read.
          if (r && co_await s.write_msg(make("ping"))) (void)co_await s.read_msg();
          co_return r;
        },
        [&, challenge, answer](MsgStream& s) -> Task<void> {
          auto hello = co_await s.read_msg();
          if (!hello) co_return;
          if (seen) seen->messages.push_back(*hello);
          (void)co_await s.write_msg(challenge);
          if (challenge.type != "challenge" || !challenge.nonce) co_return;
          auto proof = co_await s.read_msg();
          if (!proof) co_return;
          if (seen) seen->messages.push_back(*proof);
          (void)co_await s.write_msg(answer);
          while (auto more = co_await s.read_msg()) {
            if (more->type == "ping") {
              (void)co_await s.write_msg(make("pong"));
            } else if (seen) {
              seen->messages.push_back(*more);
            }
          }
        });
  }

  std::filesystem::path dir_;
};

Msg challenge_with(std::string nonce) {
  Msg m = make("challenge");
  m.nonce = std::move(nonce);
  return m;
}

Msg registered_as(std::string id, std::optional<std::string> endpoint = std::nullopt) {
  Msg m = make("registered");
  m.id = std::move(id);
  m.endpoint = std::move(endpoint);
  return m;
}

TEST_F(RegistrationTest, SignsExactlyTheNonceAndKeepsTheAssignedId) {
  auto identity = load();
  Seen seen;
  auto r = register_with(identity, challenge_with("  " + base64::encode(kNonce) + "\n"),
                         registered_as("123456789", "127.0.0.1:40000"), &seen);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->id, "123456789");
  EXPECT_EQ(r->public_address, "127.0.0.1:40000");

  ASSERT_EQ(seen.messages.size(), 2u);
  const Msg& hello = seen.messages[0];
  EXPECT_EQ(protocol::to_json(hello), "{\"type\":\"hello\",\"pubkey\":\"" +
                                          base64::encode(identity.public_key()) +
                                          "\",\"version\":\"kalondra/0.1.0\"}");
  const Msg& proof = seen.messages[1];
  EXPECT_EQ(protocol::to_json(proof),
            "{\"type\":\"proof\",\"signature\":\"" + *proof.signature + "\"}");
  auto signature = base64::decode(*proof.signature);
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), kNonce.data(), kNonce.size(),
                                        identity.public_key().data()),
            0);

  // The ID is in the file; the next hello carries it, and the same ID does not rewrite the file.
  auto again = load();
  ASSERT_EQ(again.id(), std::optional<std::string>("123456789"));
  const auto written = std::filesystem::last_write_time(dir_ / "identity.json");
  Seen second;
  auto r2 = register_with(again, challenge_with(base64::encode(kNonce)), registered_as("123456789"),
                          &second);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->public_address, "");
  EXPECT_EQ(second.messages[0].id, std::optional<std::string>("123456789"));
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "identity.json"), written);
}

TEST_F(RegistrationTest, OffersFeaturesOnlyToAServerThatCarriesLists) {
  struct Case {
    const char* name;
    std::optional<std::string> server_carries;  // the "features" key of "registered"
    features::List offer;
    std::optional<std::string> sent;  // the features message, when one is sent
  };
  const Case cases[] = {
      {"a server that says nothing hears nothing", std::nullopt, {"vp9"}, std::nullopt},
      {"a carrying server gets the list",
       "",
       {"vp9", "zz-nueva"},
       R"({"type":"features","features":"vp9 zz-nueva"})"},
      {"the server's own names change nothing",
       "algo",
       {"vp9"},
       R"({"type":"features","features":"vp9"})"},
      {"nothing to offer, nothing sent", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = load();
    Seen seen;
    Msg answer = registered_as("123456789");
    answer.features = c.server_carries;
    auto r =
        register_with(identity, challenge_with(base64::encode(kNonce)), answer, &seen, c.offer);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->carries_features, c.server_carries.has_value());
    ASSERT_EQ(seen.messages.size(), c.sent ? 3u : 2u);
    if (c.sent) {
      EXPECT_EQ(protocol::to_json(seen.messages[2]), *c.sent);
    }
  }
}

TEST_F(RegistrationTest, RefusalsAndWrongAnswers) {
  Msg error_empty = make("error");
  Msg error_full = make("error");
  error_full.code = "bad_key";
  error_full.message = "clave no válida";
  struct Case {
    const char* name;
    Msg challenge;
    Msg answer;
    std::string expected;  // one-line form
  };
  const Case cases[] = {
      {"hello refused, nothing said", error_empty, {}, "el servidor rechazó el saludo:  ()"},
      {"hello refused", error_full, {}, "el servidor rechazó el saludo: clave no válida (bad_key)"},
      {"wrong reply to hello", make("pong"), {}, "se esperaba challenge, llegó pong"},
      {"challenge without nonce", make("challenge"), {}, "challenge sin nonce"},
      {"padded nonce",
       challenge_with(base64::encode(kNonce) + "=="),
       {},
       "nonce no descifrable: base64 no válido"},
      {"proof refused", challenge_with(base64::encode(kNonce)), error_full,
       "registro rechazado: clave no válida (bad_key)"},
      {"wrong reply to proof", challenge_with(base64::encode(kNonce)), make("lookup_ok"),
       "se esperaba registered, llegó lookup_ok"},
      {"registered without id", challenge_with(base64::encode(kNonce)), make("registered"),
       "registered sin id"},
  };
  for (const auto& c : cases) {
    auto identity = load();
    auto r = register_with(identity, c.challenge, c.answer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().one_line(), c.expected) << c.name;
  }
}

TEST_F(RegistrationTest, ServerClosingTheStreamPassesTheFramingErrorThrough) {
  auto identity = load();
  auto r =
      run_pair<Result<Registration>>([&](MsgStream& s) { return register_device(s, identity); },
                                     [](MsgStream& s) -> Task<void> {
                                       (void)co_await s.read_msg();
                                       (void)co_await s.stream().finish();
                                     });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "el servidor cerró la conexión");
}

TEST(RelayTest, AcceptsRelayOkAndNamesWhatRefusedIt) {
  Msg ok_extra = make("relay_ok");
  ok_extra.reason = "extra";
  Msg error = make("error");
  error.message = "vale desconocido";
  struct Case {
    Msg answer;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {make("relay_ok"), ""},
      {ok_extra, ""},
      {error, "el servidor rechazó el túnel: vale desconocido"},
      {make("pong"), "el servidor rechazó el túnel: pong"},
  };
  for (const auto& c : cases) {
    std::optional<Msg> open;
    auto r = run_pair<Result<>>([](MsgStream& s) { return await_relay(s, "vale-1"); },
                                [&](MsgStream& s) -> Task<void> {
                                  auto m = co_await s.read_msg();
                                  if (m) open = *m;
                                  (void)co_await s.write_msg(c.answer);
                                });
    ASSERT_TRUE(open);
    EXPECT_EQ(protocol::to_json(*open), R"({"type":"relay_open","ticket":"vale-1"})");
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().one_line();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().one_line(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kalondra::signaling
