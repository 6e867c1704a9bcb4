// The password exchange over a real pair of secure channels, each side against a scripted peer
// and both together.

#include "access/access.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "secure/harness.h"

namespace kalondra::access {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalondra::testing::bytes_of;
using kalondra::testing::channel_pair;
using kalondra::testing::text_of;
using Bytes = std::vector<std::uint8_t>;

Bytes control_record(std::string_view json) {
  Bytes r{2};
  r.insert(r.end(), json.begin(), json.end());
  return r;
}

constexpr std::string_view kPassword = "Xy7#kñ";
const std::string kAuthOkRecord = "\x02{\"type\":\"auth_ok\"}";
const std::string kAuthFailRecord =
    "\x02{\"type\":\"auth_fail\",\"reason\":\"contraseña incorrecta\"}";

TEST(GrantAccessTest, HostAnswersWhatTheViewerSent) {
  struct Row {
    std::string name;
    std::optional<Bytes> sent;  // nullopt: the viewer ends its side without sending
    std::string error;          // empty: access granted
    std::optional<std::string> reply;
  };
  const std::string p(kPassword);
  const std::vector<Row> rows = {
      {"right password", control_record(R"({"type":"auth","password":"Xy7#kñ"})"), "",
       kAuthOkRecord},
      {"extra key", control_record(R"({"type":"auth","password":"Xy7#kñ","v":2})"), "",
       kAuthOkRecord},
      {"case changed", control_record(R"({"type":"auth","password":"xY7#kñ"})"),
       "permiso denegado: contraseña incorrecta", kAuthFailRecord},
      {"trailing blank", control_record(R"({"type":"auth","password":"Xy7#kñ "})"),
       "permiso denegado: contraseña incorrecta", kAuthFailRecord},
      {"longer", control_record(R"({"type":"auth","password":"Xy7#kñX"})"),
       "permiso denegado: contraseña incorrecta", kAuthFailRecord},
      {"prefix", control_record(R"({"type":"auth","password":"Xy7#k"})"),
       "permiso denegado: contraseña incorrecta", kAuthFailRecord},
      {"empty", control_record(R"({"type":"auth","password":""})"),
       "permiso denegado: contraseña incorrecta", kAuthFailRecord},
      {"frame first", Bytes{1, 0, 2, 0, 2, 0xFF, 0xD8},
       "permiso denegado: el otro extremo mandó pantalla antes de identificarse", std::nullopt},
      {"short frame", Bytes{1, 0, 2, 0},
       "permiso denegado: leyendo el mensaje de permiso: fotograma demasiado corto", std::nullopt},
      {"input record", Bytes{3, 1, 2, 3},
       "permiso denegado: leyendo el mensaje de permiso: tipo de registro no reconocido: 3",
       std::nullopt},
      {"empty record", Bytes{}, "permiso denegado: leyendo el mensaje de permiso: registro vacío",
       std::nullopt},
      {"no password field", control_record(R"({"type":"auth"})"),
       "permiso denegado: mensaje de permiso ilegible: falta el campo «password»", std::nullopt},
      {"answer instead of password", control_record(R"({"type":"auth_ok"})"),
       "permiso denegado: se esperaba la contraseña", std::nullopt},
      {"session error from the viewer", control_record(R"({"type":"session_error","reason":"x"})"),
       "permiso denegado: se esperaba la contraseña", std::nullopt},
      {"viewer left", std::nullopt, "permiso denegado: esperando la contraseña: early eof",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto pair = channel_pair(io);
    auto host = asio::co_spawn(
        io,
        [&]() -> Task<std::optional<Error>> {
          auto r = co_await grant_access(pair.a, p, 10s);
          if (r) co_return std::nullopt;
          co_return r.error();
        },
        asio::use_future);
    auto viewer = asio::co_spawn(
        io,
        [&]() -> Task<std::optional<Bytes>> {
          if (!row.sent) {
            EXPECT_TRUE(co_await pair.raw_b->finish());
            co_return std::nullopt;
          }
          EXPECT_TRUE(co_await secure::send_record(pair.b, *row.sent));
          if (!row.reply) co_return std::nullopt;
          auto reply = co_await secure::receive_record(pair.b);
          EXPECT_TRUE(reply);
          if (!reply) co_return std::nullopt;
          co_return *reply;
        },
        asio::use_future);
    io.run();
    auto error = host.get();
    if (row.error.empty()) {
      EXPECT_FALSE(error) << error->one_line();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->one_line(), row.error);
    }
    auto reply = viewer.get();
    EXPECT_EQ(reply.has_value(), row.reply.has_value());
    if (reply && row.reply) {
      EXPECT_EQ(text_of(*reply), *row.reply);
    }
  }
}

TEST(GrantAccessTest, SilentViewerRunsOutTheLimit) {
  asio::io_context io;
  auto pair = channel_pair(io);
  auto host = asio::co_spawn(
      io,
      [&]() -> Task<std::optional<Error>> {
        auto r = co_await grant_access(pair.a, "secreto", 20ms);
        if (r) co_return std::nullopt;
        co_return r.error();
      },
      asio::use_future);
  io.run();
  auto error = host.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->one_line(), "permiso denegado: el otro extremo no envió la contraseña a tiempo");
  EXPECT_EQ(error->kind(), ErrorKind::Timeout);
}

TEST(RequestAccessTest, ViewerReadsTheHostsAnswer) {
  struct Row {
    std::string name;
    std::optional<Bytes> answer;  // nullopt: the host ends its side without answering
    std::string error;            // empty: admitted
  };
  const std::vector<Row> rows = {
      {"accepted", control_record(R"({"type":"auth_ok"})"), ""},
      {"refused", control_record(R"({"type":"auth_fail","reason":"contraseña incorrecta"})"),
       "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta"},
      {"cannot share", control_record(R"({"type":"session_error","reason":"sin pantalla"})"),
       "no se pudo entrar: el otro equipo no puede compartir su pantalla: sin pantalla"},
      {"auth echoed", control_record(R"({"type":"auth","password":"Xy7#kñ"})"),
       "no se pudo entrar: respuesta inesperada"},
      {"frame first", Bytes{1, 0, 2, 0, 2, 0xFF, 0xD8},
       "no se pudo entrar: llegó pantalla antes de aceptar la contraseña"},
      {"input record", Bytes{3, 0},
       "no se pudo entrar: leyendo la respuesta: tipo de registro no reconocido: 3"},
      {"unknown type", control_record(R"({"type":"ok"})"),
       "no se pudo entrar: respuesta ilegible: tipo de mensaje desconocido: «ok»"},
      {"host left", std::nullopt, "no se pudo entrar: esperando la respuesta: early eof"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto pair = channel_pair(io);
    auto viewer = asio::co_spawn(
        io,
        [&]() -> Task<std::optional<Error>> {
          auto r = co_await request_access(pair.b, std::string(kPassword));
          if (r) co_return std::nullopt;
          co_return r.error();
        },
        asio::use_future);
    auto host = asio::co_spawn(
        io,
        [&]() -> Task<Bytes> {
          auto got = co_await secure::receive_record(pair.a);
          EXPECT_TRUE(got);
          if (row.answer) {
            EXPECT_TRUE(co_await secure::send_record(pair.a, *row.answer));
          } else {
            EXPECT_TRUE(co_await pair.raw_a->finish());
          }
          co_return got ? *got : Bytes{};
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(text_of(host.get()), "\x02{\"type\":\"auth\",\"password\":\"Xy7#kñ\"}");
    auto error = viewer.get();
    if (row.error.empty()) {
      EXPECT_FALSE(error) << error->one_line();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->one_line(), row.error);
    }
  }
}

TEST(RequestAccessTest, SendFailureIsReported) {
  asio::io_context io;
  auto pair = channel_pair(io);
  pair.raw_a->reset();
  auto viewer = asio::co_spawn(
      io,
      [&]() -> Task<std::optional<Error>> {
        auto r = co_await request_access(pair.b, "x");
        if (r) co_return std::nullopt;
        co_return r.error();
      },
      asio::use_future);
  io.run();
  auto error = viewer.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->chain().at(0), "no se pudo entrar");
  EXPECT_EQ(error->chain().at(1), "enviando la contraseña");
}

TEST(AccessExchangeTest, BothSidesTogether) {
  struct Row {
    std::string typed;
    bool admitted;
  };
  for (const Row& row : {Row{std::string(kPassword), true}, Row{"xy7#kñ", false}}) {
    SCOPED_TRACE(row.typed);
    asio::io_context io;
    auto pair = channel_pair(io);
    auto host = asio::co_spawn(io, grant_access(pair.a, std::string(kPassword)), asio::use_future);
    auto viewer = asio::co_spawn(io, request_access(pair.b, row.typed), asio::use_future);
    io.run();
    auto h = host.get();
    auto v = viewer.get();
    EXPECT_EQ(h.has_value(), row.admitted);
    EXPECT_EQ(v.has_value(), row.admitted);
    if (!row.admitted) {
      EXPECT_EQ(h.error().one_line(), "permiso denegado: contraseña incorrecta");
      EXPECT_EQ(v.error().one_line(),
                "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta");
    }
    // Exactly one record each way.
    EXPECT_EQ(pair.a.writer().counter(), 1u);
    EXPECT_EQ(pair.b.writer().counter(), 1u);
  }
}

// The password-bound exchange: the host is `a`, the viewer `b`.
TEST(BoundAccessTest, ThePasswordNeverTravelsAndOnlyTheRightOneGetsIn) {
  struct Row {
    std::string name;
    std::string typed;
    bool same_session;  // false: the two ends saw different handshakes (someone in the middle)
    std::string host_error, viewer_error;
  };
  const std::string p(kPassword);
  const std::vector<Row> rows = {
      {"right password", p, true, "", ""},
      {"case changed", "xY7#kñ", true, "permiso denegado: contraseña incorrecta",
       "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta"},
      {"empty", "", true, "permiso denegado: contraseña incorrecta",
       "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta"},
      {"right password, someone in the middle", p, false, "permiso denegado: contraseña incorrecta",
       "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    secure::SessionDigest host_digest{}, viewer_digest{};
    host_digest.fill(7);
    viewer_digest.fill(row.same_session ? 7 : 8);
    auto pair = kalondra::testing::channel_pair(io, 64 * 1024, host_digest, viewer_digest);
    PasswordThrottle throttle;
    auto host = asio::co_spawn(
        io,
        [&]() -> Task<Result<>> {
          auto granted = co_await grant_access_bound(pair.a, p, 10s, &throttle, "visor");
          if (granted) {
            // Records after the exchange are sealed with the mixed keys.
            auto next = co_await pair.a.receive_record();
            EXPECT_TRUE(next && text_of(*next) == "después");
          }
          co_return granted;
        },
        asio::use_future);
    auto viewer = asio::co_spawn(
        io,
        [&]() -> Task<Result<>> {
          auto granted = co_await request_access_bound(pair.b, row.typed);
          if (granted) {
            EXPECT_TRUE(co_await pair.b.send_record(bytes_of("después")));
          }
          co_return granted;
        },
        asio::use_future);
    io.run();
    auto h = host.get();
    auto v = viewer.get();
    EXPECT_EQ(h ? "" : h.error().one_line(), row.host_error);
    EXPECT_EQ(v ? "" : v.error().one_line(), row.viewer_error);
    // A share and a confirmation from the viewer; a share and a confirmation or a refusal back.
    EXPECT_EQ(pair.b.writer().counter(), h ? 3u : 2u);
    EXPECT_EQ(pair.a.writer().counter(), 2u);
  }
}

TEST(BoundAccessTest, WhatTheViewerSendsHoldsNoTraceOfThePassword) {
  asio::io_context io;
  auto pair = kalondra::testing::channel_pair(io);
  // The host side is read by hand: the viewer's two records, then the host's refusal.
  auto viewer =
      asio::co_spawn(io, request_access_bound(pair.b, std::string(kPassword)), asio::use_future);
  auto reader = asio::co_spawn(
      io,
      [&]() -> Task<std::vector<Bytes>> {
        std::vector<Bytes> seen;
        for (int i = 0; i < 2; ++i) {
          auto r = co_await pair.a.receive_record();
          EXPECT_TRUE(r);
          if (!r) co_return seen;
          seen.push_back(*r);
          if (i == 0) {
            // A share of our own first, so the viewer goes on to its confirmation.
            Bytes share{kPasswordProofKind, kShareStep};
            share.insert(share.end(), r->begin() + 2, r->end());
            EXPECT_TRUE(co_await pair.a.send_record(share));
          }
        }
        const Bytes refusal(kAuthFailRecord.begin(), kAuthFailRecord.end());
        EXPECT_TRUE(co_await pair.a.send_record(refusal));
        co_return seen;
      },
      asio::use_future);
  io.run();
  const auto seen = reader.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 2u + 32u);
  EXPECT_EQ(seen[0][0], kPasswordProofKind);
  EXPECT_EQ(seen[0][1], kShareStep);
  EXPECT_EQ(seen[1].size(), 2u + 64u);
  EXPECT_EQ(seen[1][1], kConfirmStep);
  const std::string password(kPassword);
  for (const auto& record : seen) {
    EXPECT_EQ(text_of(record).find(password), std::string::npos);
  }
  auto v = viewer.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().one_line(),
            "no se pudo entrar: el equipo rechazó la conexión: contraseña incorrecta");
}

TEST(BoundAccessTest, HostRefusesWhatIsNotTheExchange) {
  struct Row {
    std::string name;
    std::vector<Bytes> sent;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"plain auth instead",
       {control_record(R"({"type":"auth","password":"Xy7#kñ"})")},
       "permiso denegado: se esperaba la prueba de la contraseña"},
      {"frame first",
       {Bytes{1, 0, 2, 0, 2, 0xFF, 0xD8}},
       "permiso denegado: el otro extremo mandó pantalla antes de identificarse"},
      {"short share",
       {Bytes{kPasswordProofKind, kShareStep, 1, 2, 3}},
       "permiso denegado: se esperaba la prueba de la contraseña"},
      {"neutral element",
       {[] {
         Bytes b{kPasswordProofKind, kShareStep};
         b.resize(34, 0);
         return b;
       }()},
       "permiso denegado: el valor público del otro extremo es el elemento neutro"},
      {"viewer left", {}, "permiso denegado: esperando la contraseña: early eof"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto pair = kalondra::testing::channel_pair(io);
    auto host = asio::co_spawn(io, grant_access_bound(pair.a, std::string(kPassword), 10s),
                               asio::use_future);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (const auto& record : row.sent) EXPECT_TRUE(co_await pair.b.send_record(record));
          EXPECT_TRUE(co_await pair.b.writer().close());
        },
        asio::detached);
    io.run();
    auto h = host.get();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().one_line(), row.error);
  }
}

TEST(BoundAccessTest, SilentViewerRunsOutTheLimit) {
  asio::io_context io;
  auto pair = kalondra::testing::channel_pair(io);
  auto host = asio::co_spawn(io, grant_access_bound(pair.a, "secreto", 20ms), asio::use_future);
  io.run();
  auto h = host.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().one_line(),
            "permiso denegado: el otro extremo no envió la contraseña a tiempo");
}

}  // namespace
}  // namespace kalondra::access
