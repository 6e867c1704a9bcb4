#include "rendezvous/session.h"

#include <sodium.h>

#include <algorithm>

#include "base/base64.h"
#include "base/fill.h"
#include "features/features.h"

namespace kalondra::rendezvous {
namespace {

// Echoed texts from a client are cut short so an answer stays small.
std::string clip(std::string_view text) {
  if (text.size() <= 64) return std::string(text);
  return std::string(text.substr(0, 64)) + "…";
}

}  // namespace

Session::Session(Hub& hub, ConnectionId conn, std::string endpoint, std::shared_ptr<Outbox> outbox)
    : hub_(hub), conn_(conn), endpoint_(std::move(endpoint)), outbox_(std::move(outbox)) {}

Session::~Session() {
  if (state_ == State::Registered) hub_.disconnect(conn_);
  sodium_memzero(nonce_.data(), nonce_.size());
}

void Session::send_error(std::string code, std::string message) {
  protocol::Msg m;
  m.type = "error";
  m.code = std::move(code);
  m.message = std::move(message);
  outbox_->push(std::move(m));
}

void Session::refuse_unreadable(const Error& why) {
  hub_.log(fill("mensaje ilegible de {}: {}", endpoint_, clip(why.root())));
  send_error("mensaje_no_valido", fill("mensaje no válido: {}", clip(why.root())));
}

Session::Next Session::handle(const protocol::Msg& m) {
  switch (state_) {
    case State::AwaitHello:
      if (m.type == "hello") return on_hello(m);
      send_error("no_registrado", fill("se esperaba hello, llegó {}", clip(m.type)));
      return Next::Close;
    case State::AwaitProof:
      if (m.type == "proof") return on_proof(m);
      send_error("no_registrado", fill("se esperaba proof, llegó {}", clip(m.type)));
      return Next::Close;
    case State::Registered:
      break;
  }

  if (m.type == "ping") {
    protocol::Msg pong;
    pong.type = "pong";
    outbox_->push(std::move(pong));
  } else if (m.type == "lookup") {
    if (!m.target_id) {
      send_error("solicitud_no_valida", "falta target_id en lookup");
      return Next::Continue;
    }
    auto r = hub_.lookup(conn_, *m.target_id);
    protocol::Msg answer;
    answer.id = *m.target_id;
    if (r) {
      answer.type = "lookup_ok";
      answer.online = r->online;
      if (r->online) answer.endpoint = r->endpoint;
    } else if (r.error().code == "desconocido") {
      answer.type = "lookup_fail";
      answer.reason = r.error().message;
    } else {
      send_error(r.error().code, r.error().message);
      return Next::Continue;
    }
    outbox_->push(std::move(answer));
  } else if (m.type == "connect") {
    if (!m.target_id) {
      send_error("solicitud_no_valida", "falta target_id en connect");
      return Next::Continue;
    }
    auto r = hub_.connect(conn_, *m.target_id);
    if (!r) {
      send_error(r.error().code, r.error().message);
      return Next::Continue;
    }
    hub_.metrics().connect_granted();
    protocol::Msg ready;
    ready.type = "connect_ready";
    ready.to_id = std::move(r->to_id);
    ready.to_pubkey = std::move(r->to_pubkey);
    ready.to_endpoint = std::move(r->to_endpoint);
    ready.ticket = std::move(r->ticket);
    ready.features = std::move(r->to_features);
    outbox_->push(std::move(ready));
  } else if (m.type == "features") {
    // No answer: the list only travels on to the other end of later connections.
    hub_.offer_features(conn_, features::format(features::parse(m.features.value_or(""))));
  } else if (m.type == "hello" || m.type == "proof") {
    send_error("ya_registrado", "este dispositivo ya está registrado en esta conexión");
  } else if (m.type == "relay_open") {
    send_error("flujo_equivocado", "relay_open va en un flujo nuevo, no en el de señalización");
  } else {
    send_error("tipo_desconocido", fill("tipo de mensaje desconocido: {}", clip(m.type)));
  }
  return Next::Continue;
}

Session::Next Session::on_hello(const protocol::Msg& m) {
  if (!m.pubkey) {
    hub_.log(fill("saludo sin clave desde {}", endpoint_));
    send_error("saludo_no_valido", "falta la clave pública (pubkey) en hello");
    return Next::Close;
  }
  auto bytes = base64::decode(*m.pubkey);
  if (!bytes || bytes->size() != key_.size() ||
      crypto_core_ed25519_is_valid_point(bytes->data()) != 1) {
    hub_.log(fill("saludo con clave no válida desde {}", endpoint_));
    send_error("clave_no_valida", "la clave pública no es una clave Ed25519 válida");
    return Next::Close;
  }
  std::copy(bytes->begin(), bytes->end(), key_.begin());
  randombytes_buf(nonce_.data(), nonce_.size());
  protocol::Msg challenge;
  challenge.type = "challenge";
  challenge.nonce = base64::encode(nonce_);
  outbox_->push(std::move(challenge));
  state_ = State::AwaitProof;
  return Next::Continue;
}

Session::Next Session::on_proof(const protocol::Msg& m) {
  std::optional<std::vector<std::uint8_t>> signature;
  if (m.signature) signature = base64::decode(*m.signature);
  if (!signature || signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), nonce_.data(), nonce_.size(), key_.data()) !=
          0) {
    hub_.log(fill("firma no válida desde {}", endpoint_));
    send_error("firma_no_valida", "la firma del desafío no es válida");
    return Next::Close;
  }
  auto id = hub_.register_device(conn_, key_, endpoint_, outbox_);
  if (!id) {
    send_error(id.error().code, id.error().message);
    return Next::Close;
  }
  hub_.metrics().device_registered();
  device_ = *id;
  state_ = State::Registered;
  protocol::Msg registered;
  registered.type = "registered";
  registered.id = *id;
  registered.endpoint = endpoint_;
  registered.features = "";  // we carry feature lists; this server offers none of its own
  outbox_->push(std::move(registered));
  return Next::Continue;
}

}  // namespace kalondra::rendezvous
