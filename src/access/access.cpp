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
#include "secure/cpace.h"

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

// The viewer's next record, within what is left of the limit that `timer` counts down.
Task<Result<Bytes>> next_from_viewer(secure::SecureChannel& channel, asio::steady_timer& timer) {
  auto next = co_await (channel.receive_record() || watchdog(timer, channel.writer()));
  if (next.index() == 1) {
    co_return fail("el otro extremo no envió la contraseña a tiempo", ErrorKind::Timeout);
  }
  auto plain = std::move(std::get<0>(next));
  if (!plain)
    co_return std::unexpected(std::move(plain.error()).context("esperando la contraseña"));
  co_return plain;
}

// A wrong password: answered after the wait the throttle sets for `viewer`, then refused.
Task<Error> refuse(secure::SecureChannel& channel, asio::steady_timer& timer,
                   PasswordThrottle* throttle, const std::string& viewer) {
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
  co_return Error("contraseña incorrecta", ErrorKind::Denied);
}

// The host's answer to the password: AuthOk is success, its refusals and anything else fail.
Result<> read_answer(std::span<const std::uint8_t> plain) {
  auto record = media::parse_record(plain);
  if (!record) return std::unexpected(std::move(record.error()).context("leyendo la respuesta"));
  const auto* control_record = std::get_if<media::ControlRecord>(&*record);
  if (!control_record) {
    return fail("llegó pantalla antes de aceptar la contraseña", ErrorKind::Protocol);
  }
  auto control = decode_control(control_record->payload);
  if (!control) return std::unexpected(std::move(control.error()).context("respuesta ilegible"));
  if (std::holds_alternative<AuthOk>(*control)) return {};
  if (const auto* refused = std::get_if<AuthFail>(&*control)) {
    return fail(fill("el equipo rechazó la conexión: {}", refused->reason), ErrorKind::Denied);
  }
  if (const auto* error = std::get_if<SessionError>(&*control)) {
    return fail(fill("el otro equipo no puede compartir su pantalla: {}", error->reason),
                ErrorKind::Denied);
  }
  return fail("respuesta inesperada", ErrorKind::Protocol);
}

Task<Result<>> grant(secure::SecureChannel& channel, std::string password,
                     std::chrono::steady_clock::duration limit, PasswordThrottle* throttle,
                     std::string viewer) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto plain = co_await next_from_viewer(channel, timer);
  if (!plain) co_return std::unexpected(std::move(plain.error()));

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
    co_return std::unexpected(co_await refuse(channel, timer, throttle, viewer));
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
  co_return read_answer(*plain);
}

// --- The password-bound exchange --------------------------------------------------------------

namespace cpace = secure::cpace;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What both ends feed the exchange: the password, this protocol, and the session's digest, which
// names both identity keys, both ephemeral keys and the ticket. Each end's associated data is its
// role's label, known to both, so it never travels.
// The viewer (caller) is the initiator. The password is wiped once the party holds what it needs.
Result<cpace::Party> start_party(const secure::SecureChannel& channel, std::string& password,
                                 secure::Role role) {
  const cpace::Inputs inputs{bytes_of(password), bytes_of(secure::kProtocolLabel), channel.digest(),
                             bytes_of(secure::role_label(role))};
  auto party = cpace::Party::start(
      role == secure::Role::Caller ? cpace::Role::Initiator : cpace::Role::Responder, inputs);
  sodium_memzero(password.data(), password.size());
  return party;
}

// The peer's share into the party, with the peer's role label as its associated data.
Result<cpace::Outcome> finish_party(cpace::Party& party, std::span<const std::uint8_t> share,
                                    secure::Role peer) {
  return party.finish(share, bytes_of(secure::role_label(peer)));
}

Bytes proof_record(std::uint8_t step, std::span<const std::uint8_t> payload) {
  Bytes record{kPasswordProofKind, step};
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// The payload of a proof record of `step` and `size` bytes, or nothing when `plain` is not one.
std::optional<std::span<const std::uint8_t>> proof_payload(std::span<const std::uint8_t> plain,
                                                           std::uint8_t step, std::size_t size) {
  if (plain.size() != 2 + size || plain[0] != kPasswordProofKind || plain[1] != step) {
    return std::nullopt;
  }
  return plain.subspan(2);
}

// The host's reading of a record that is not the proof step it waits for.
std::unexpected<Error> unexpected_from_viewer(std::span<const std::uint8_t> plain) {
  if (!plain.empty() && plain[0] == static_cast<std::uint8_t>(media::RecordKind::Frame)) {
    return fail("el otro extremo mandó pantalla antes de identificarse", ErrorKind::Protocol);
  }
  return fail("se esperaba la prueba de la contraseña", ErrorKind::Protocol);
}

// The viewer's reading of a record that is not the proof step it waits for: the host's refusal,
// or a protocol error (an AuthOk too: in this exchange the host's proof is its answer).
std::unexpected<Error> unexpected_from_host(std::span<const std::uint8_t> plain) {
  auto answer = read_answer(plain);
  if (answer) return fail("respuesta inesperada", ErrorKind::Protocol);
  return std::unexpected(std::move(answer.error()));
}

Task<Result<>> grant_bound(secure::SecureChannel& channel, std::string password,
                           std::chrono::steady_clock::duration limit, PasswordThrottle* throttle,
                           std::string viewer) {
  auto party = start_party(channel, password, secure::Role::Callee);
  if (!party) co_return std::unexpected(std::move(party.error()));
  // The host's share does not depend on the viewer's, so it goes at once.
  const Bytes share = proof_record(kShareStep, party->share());
  if (auto sent = co_await channel.send_record(share); !sent) {
    co_return std::unexpected(
        std::move(sent.error()).context("enviando la prueba de la contraseña"));
  }

  // One limit for both messages of the viewer.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto viewer_share = co_await next_from_viewer(channel, timer);
  if (!viewer_share) co_return std::unexpected(std::move(viewer_share.error()));
  auto share_bytes = proof_payload(*viewer_share, kShareStep, cpace::kElementSize);
  if (!share_bytes) co_return unexpected_from_viewer(*viewer_share);
  auto outcome = finish_party(*party, *share_bytes, secure::Role::Caller);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  auto confirmation = co_await next_from_viewer(channel, timer);
  if (!confirmation) co_return std::unexpected(std::move(confirmation.error()));
  auto tag = proof_payload(*confirmation, kConfirmStep, cpace::kMacTagSize);
  if (!tag) co_return unexpected_from_viewer(*confirmation);
  if (!outcome->check_peer_tag(*tag)) {
    co_return std::unexpected(co_await refuse(channel, timer, throttle, viewer));
  }
  timer.cancel();
  const Bytes welcome = proof_record(kConfirmStep, outcome->own_tag);
  if (auto sent = co_await channel.send_record(welcome); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("confirmando el permiso"));
  }
  channel.mix_keys(outcome->isk.bytes());
  co_return Result<>{};
}

Task<Result<>> request_bound(secure::SecureChannel& channel, std::string password) {
  auto party = start_party(channel, password, secure::Role::Caller);
  if (!party) co_return std::unexpected(std::move(party.error()));
  const Bytes share = proof_record(kShareStep, party->share());
  if (auto sent = co_await channel.send_record(share); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("enviando la contraseña"));
  }
  auto host_share = co_await channel.receive_record();
  if (!host_share) {
    co_return std::unexpected(std::move(host_share.error()).context("esperando la respuesta"));
  }
  auto share_bytes = proof_payload(*host_share, kShareStep, cpace::kElementSize);
  if (!share_bytes) co_return unexpected_from_host(*host_share);
  auto outcome = finish_party(*party, *share_bytes, secure::Role::Callee);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  const Bytes confirmation = proof_record(kConfirmStep, outcome->own_tag);
  if (auto sent = co_await channel.send_record(confirmation); !sent) {
    co_return std::unexpected(std::move(sent.error()).context("enviando la contraseña"));
  }
  auto answer = co_await channel.receive_record();
  if (!answer)
    co_return std::unexpected(std::move(answer.error()).context("esperando la respuesta"));
  auto tag = proof_payload(*answer, kConfirmStep, cpace::kMacTagSize);
  if (!tag) co_return unexpected_from_host(*answer);
  if (!outcome->check_peer_tag(*tag)) {
    co_return fail(
        "el otro equipo no demostró conocer la contraseña: podría haber alguien en medio",
        ErrorKind::Denied);
  }
  channel.mix_keys(outcome->isk.bytes());
  co_return Result<>{};
}

}  // namespace

Task<Result<>> grant_access_bound(secure::SecureChannel& channel, std::string password,
                                  std::chrono::steady_clock::duration limit,
                                  PasswordThrottle* throttle, std::string viewer) {
  co_return with_context(
      co_await grant_bound(channel, std::move(password), limit, throttle, std::move(viewer)),
      "permiso denegado");
}

Task<Result<>> request_access_bound(secure::SecureChannel& channel, std::string password) {
  co_return with_context(co_await request_bound(channel, std::move(password)), "no se pudo entrar");
}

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
