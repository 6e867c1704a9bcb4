#pragma once
// A rendezvous core with a clock the test moves, in-memory registry, and devices whose
// outgoing messages land in vectors.

#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "protocol/msg.h"
#include "rendezvous/hub.h"
#include "rendezvous/session.h"

namespace kalondra::rendezvous::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void advance(std::chrono::seconds s) { now_ += s; }

 private:
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

class FakeOutbox final : public Outbox {
 public:
  void push(protocol::Msg m) override { sent.push_back(std::move(m)); }
  // Everything sent since the last take.
  std::vector<protocol::Msg> take() { return std::exchange(sent, {}); }
  protocol::Msg last() const { return sent.empty() ? protocol::Msg{} : sent.back(); }
  std::vector<protocol::Msg> sent;
};

class FakeRelayEnd final : public RelayEnd {
 public:
  void abandon(std::string why) override { abandoned = std::move(why); }
  std::string abandoned;
};

struct KeyPair {
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string pubkey() const { return base64::encode(pk); }
  std::string sign(std::span<const std::uint8_t> bytes) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), sk.data());
    return base64::encode(sig);
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

inline protocol::Msg msg(std::string type) {
  protocol::Msg m;
  m.type = std::move(type);
  return m;
}

// One client connection: its key, its session on the hub, and what the server sent it (into a
// `Box`, an Outbox with last() and take()).
template <class Box>
struct BasicDevice {
  BasicDevice(Hub& hub, std::string endpoint, KeyPair k = KeyPair())
      : keys(std::move(k)),
        outbox(std::make_shared<Box>()),
        session(
            std::make_unique<Session>(hub, hub.new_connection_id(), std::move(endpoint), outbox)) {}

  // The whole exchange; returns the "registered" answer (or whatever came instead).
  protocol::Msg register_device(std::optional<std::string> claimed_id = std::nullopt) {
    auto hello = msg("hello");
    hello.pubkey = keys.pubkey();
    hello.id = std::move(claimed_id);
    hello.version = "kalondra/0.1.0";
    session->handle(hello);
    auto challenge = outbox->last();
    if (challenge.type != "challenge") return challenge;
    auto nonce = base64::decode(challenge.nonce.value_or(""));
    auto proof = msg("proof");
    proof.signature = keys.sign(nonce.value_or(std::vector<std::uint8_t>{}));
    session->handle(proof);
    auto answer = outbox->last();
    outbox->take();
    if (answer.type == "registered") id = answer.id.value_or("");
    return answer;
  }

  protocol::Msg request(std::string type, std::string target) {
    auto m = msg(std::move(type));
    m.target_id = std::move(target);
    session->handle(m);
    return outbox->last();
  }

  ConnectionId conn() const { return session->connection(); }

  KeyPair keys;
  std::shared_ptr<Box> outbox;
  std::unique_ptr<Session> session;
  std::string id;
};

using FakeDevice = BasicDevice<FakeOutbox>;

}  // namespace kalondra::rendezvous::testing
