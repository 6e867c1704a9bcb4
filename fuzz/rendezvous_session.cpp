// The server's per-line handler on arbitrary input lines: each line is read as a message and
// handed to one connection's Session on a hub with an in-memory registry, as the server does,
// until the session closes. A second device is online so that look-ups, connects and relays
// have somewhere to go.
//
// A fuzzer cannot forge signatures or guess server-made values, so a few placeholder values
// are filled in before a message is handled: pubkey "CLAVE" becomes the session's key, signature
// "FIRMA" its signature over the last challenge, target_id "OTRO" the online device's ID and
// ticket "BILLETE" the last ticket the server handed out.

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "protocol/msg.h"
#include "rendezvous/hub.h"
#include "rendezvous/registry.h"
#include "rendezvous/session.h"

namespace {

using namespace kalondra;
using namespace kalondra::rendezvous;

class FixedClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::hours(1000)); }
};

class RecordingOutbox final : public Outbox {
 public:
  void push(protocol::Msg m) override {
    if (m.nonce) nonce = *m.nonce;
    if (m.ticket) ticket = *m.ticket;
    last = std::move(m);
  }
  std::string nonce;
  std::string ticket;
  protocol::Msg last;
};

struct Keys {
  explicit Keys(std::uint8_t fill) {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(fill);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::string sign(std::string_view nonce_text) const {
    auto nonce = base64::decode(nonce_text).value_or(std::vector<std::uint8_t>{});
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, nonce.data(), nonce.size(), sk.data());
    return base64::encode(sig);
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

const Keys& fuzzed_keys() {
  static const Keys keys(1);
  return keys;
}

const Keys& other_keys() {
  static const Keys keys(2);
  return keys;
}

protocol::Msg message(std::string type) {
  protocol::Msg m;
  m.type = std::move(type);
  return m;
}

// Registers the online device; returns its ID.
std::string register_other(Session& session, RecordingOutbox& outbox) {
  auto hello = message("hello");
  hello.pubkey = base64::encode(other_keys().pk);
  hello.version = "kalondra/0.1.0";
  session.handle(hello);
  auto proof = message("proof");
  proof.signature = other_keys().sign(outbox.nonce);
  session.handle(proof);
  if (outbox.last.type != "registered" || !outbox.last.id) std::abort();
  return *outbox.last.id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto registry = Registry::open(":memory:");
  if (!registry) std::abort();
  const FixedClock clock;
  Hub hub(**registry, clock, Limits{}, [](std::string_view) {});

  auto other_outbox = std::make_shared<RecordingOutbox>();
  Session other(hub, hub.new_connection_id(), "198.51.100.2:40000", other_outbox);
  const std::string other_id = register_other(other, *other_outbox);

  auto outbox = std::make_shared<RecordingOutbox>();
  Session session(hub, hub.new_connection_id(), "203.0.113.5:51000", outbox);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto m = protocol::parse_msg(line);
    if (!m) {
      if (m.error().kind() == ErrorKind::InvalidData) session.refuse_unreadable(m.error());
      break;
    }
    if (m->pubkey == "CLAVE") m->pubkey = base64::encode(fuzzed_keys().pk);
    if (m->signature == "FIRMA") m->signature = fuzzed_keys().sign(outbox->nonce);
    if (m->target_id == "OTRO") m->target_id = other_id;
    if (m->ticket == "BILLETE") m->ticket = outbox->ticket;
    if (session.handle(*m) == Session::Next::Close) break;
  }
  return 0;
}
