#include "access/access.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/control.h"
#include "base/fill.h"
#include "media/records.h"

namespace kalondra::access {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Callers keep the Control in a named variable: g++ 12 destroys converted temporaries inside
// co_await expressions twice.
Task<Result<>> send_control(secure::SecureChannel& channel, const Control& control) {
  const Bytes record = media::make_control_record(encode_control(control));
  co_return co_await channel.send_record(record);
}

// Equal lengths are compared over every byte, so the time taken does not tell how much of a
// guess was right.
bool same_password(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  if (given.empty()) return true;
  return sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Resets the stream when the timer runs out, so that a receive that cannot be cancelled ends
// too; cancelled (the record came first), it does nothing.
Task<void> watchdog(asio::steady_timer& timer, secure::SecureWriter& writer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) writer.abort();
}

Task<Result<>> grant(secure::SecureChannel& channel, std::string password,
                     std::chrono::steady_clock::duration limit, PasswordThrottle* throttle,
                     std::string viewer) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (channel.receive_record() || watchdog(timer, channel.writer()));
  if (first.index() == 1) {
    co_return fail("el otro extremo no envió la contraseña a tiempo", ErrorKind::Timeout);
  }
  auto plain = std::move(std::get<0>(first));
  if (!plain)
    co_return std::unexpected(std::move(plain.error()).context("esperando la contraseña"));

  auto record = media::parse_record(*plain);
  if (!record) {
    co_return std::unexpected(std::move(record.error()).context("leyendo el mensaje de permiso"));
  }
  const auto* control_record = std::get_if<media::ControlRecord>(&*record);
  if (!control_record) {
    co_return fail("el otro extremo mandó pantalla antes de identificarse", ErrorKind::Protocol);
  }
  auto control = decode_control(control_record->payload);
  if (!control) {
    co_return std::unexpected(std::move(control.error()).context("mensaje de permiso ilegible"));
  }
  const auto* auth = std::get_if<Auth>(&*control);
  if (!auth) co_return fail("se esperaba la contraseña", ErrorKind::Protocol);

  if (!same_password(auth->password, password)) {
    if (throttle) {
      const auto wait = throttle->failed(viewer, std::chrono::steady_clock::now());
      if (wait > std::chrono::steady_clock::duration::zero()) {
        timer.expires_after(wait);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    // The refusal is a courtesy to the viewer; whether it arrives changes nothing here.
    const Control refusal = AuthFail{"contraseña incorrecta"};
    (void)co_await send_control(channel, refusal);
    co_return fail("contraseña incorrecta", ErrorKind::Denied);
  }
  const Control welcome = AuthOk{};
  if (auto sent = co_await send_control(channel, welcome); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("confirmando el permiso"));
  }
  co_return Result<>{};
}

Task<Result<>> request(secure::SecureChannel& channel, std::string password) {
  const Control auth = Auth{std::move(password)};
  if (auto sent = co_await send_control(channel, auth); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("enviando la contraseña"));
  }
  auto plain = co_await channel.receive_record();
  if (!plain) co_return std::unexpected(std::move(plain.error()).context("esperando la respuesta"));
  auto record = media::parse_record(*plain);
  if (!record) co_return std::unexpected(std::move(record.error()).context("leyendo la respuesta"));
  const auto* control_record = std::get_if<media::ControlRecord>(&*record);
  if (!control_record) {
    co_return fail("llegó pantalla antes de aceptar la contraseña", ErrorKind::Protocol);
  }
  auto control = decode_control(control_record->payload);
  if (!control) co_return std::unexpected(std::move(control.error()).context("respuesta ilegible"));
  if (std::holds_alternative<AuthOk>(*control)) co_return Result<>{};
  if (const auto* refused = std::get_if<AuthFail>(&*control)) {
    co_return fail(fill("el equipo rechazó la conexión: {}", refused->reason), ErrorKind::Denied);
  }
  if (const auto* error = std::get_if<SessionError>(&*control)) {
    co_return fail(fill("el otro equipo no puede compartir su pantalla: {}", error->reason),
                   ErrorKind::Denied);
  }
  co_return fail("respuesta inesperada", ErrorKind::Protocol);
}

}  // namespace

Task<Result<>> grant_access(secure::SecureChannel& channel, std::string password,
                            std::chrono::steady_clock::duration limit, PasswordThrottle* throttle,
                            std::string viewer) {
  co_return with_context(
      co_await grant(channel, std::move(password), limit, throttle, std::move(viewer)),
      "permiso denegado");
}

Task<Result<>> request_access(secure::SecureChannel& channel, std::string password) {
  co_return with_context(co_await request(channel, std::move(password)), "no se pudo entrar");
}

}  // namespace kalondra::access
